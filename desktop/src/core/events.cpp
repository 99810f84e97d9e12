#include "core/events.h"

#include <boost/json/parse.hpp>

namespace norvu::core {

bool EventChannel::send_text(std::string json_text) {
  boost::system::error_code ec;
  boost::json::value message = boost::json::parse(json_text, ec);
  if (ec) return false;
  return send(message);
}

}  // namespace norvu::core
