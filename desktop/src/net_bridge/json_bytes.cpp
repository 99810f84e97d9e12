#include "net_bridge/json_bytes.h"

namespace norvu::net_bridge {

boost::json::array byte_array(const std::uint8_t* data, std::size_t size) {
  boost::json::array out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.emplace_back(static_cast<std::uint64_t>(data[i]));
  return out;
}

}  // namespace norvu::net_bridge
