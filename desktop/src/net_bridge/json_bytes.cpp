#include "net_bridge/json_bytes.h"

namespace norvu::net_bridge {

boost::json::array byte_array(const std::uint8_t* data, std::size_t size) {
  // The range constructor is several times faster than one emplace_back per byte.
  return boost::json::array(data, data + size);
}

}  // namespace norvu::net_bridge
