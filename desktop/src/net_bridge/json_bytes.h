// Byte sequences as the page sees them: JSON arrays of numbers 0 to 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/array.hpp>

namespace norvu::net_bridge {

boost::json::array byte_array(const std::uint8_t* data, std::size_t size);

// Appends the array's JSON text, the same text boost::json::serialize gives for byte_array:
// "[0,9,10,127,255]", "[]" for no bytes.
void append_byte_array(std::string& out, const std::uint8_t* data, std::size_t size);

}  // namespace norvu::net_bridge
