// Byte sequences as the page sees them: JSON arrays of numbers 0 to 255.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/json/array.hpp>

namespace norvu::net_bridge {

boost::json::array byte_array(const std::uint8_t* data, std::size_t size);

}  // namespace norvu::net_bridge
