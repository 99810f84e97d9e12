// Byte sequences as the page sees them: JSON arrays of numbers 0 to 255; and texts written
// straight into a record's JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace norvu::net_bridge {

boost::json::array byte_array(const std::uint8_t* data, std::size_t size);

// Appends the array's JSON text, the same text boost::json::serialize gives for byte_array:
// "[0,9,10,127,255]", "[]" for no bytes.
void append_byte_array(std::string& out, const std::uint8_t* data, std::size_t size);

// Appends the text as a JSON string, quoted and escaped by Boost.JSON's serializer: the same
// text boost::json::serialize gives for it, without building a JSON value first.
void append_json_string(std::string& out, std::string_view text);

// A record whose last member is bytes or a text, as JSON text: `head` (the record up to and
// including that member's colon), the value, and the closing brace.
std::string byte_array_record(std::string_view head, const std::uint8_t* data, std::size_t size);
std::string json_string_record(std::string_view head, std::string_view text);

}  // namespace norvu::net_bridge
