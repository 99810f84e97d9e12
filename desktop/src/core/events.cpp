#include "core/events.h"

#include <boost/json/parse.hpp>

#include <future>

namespace norvu::core {

bool EventChannel::send_text(std::string json_text) {
  boost::system::error_code ec;
  boost::json::value message = boost::json::parse(json_text, ec);
  if (ec) return false;
  return send(message);
}

void EventChannel::when_room(std::function<void()> fn) { fn(); }

void wait_for_room(EventChannel& channel) {
  auto room = std::make_shared<std::promise<void>>();
  auto ready = room->get_future();
  channel.when_room([room] { room->set_value(); });
  // A callback destroyed without running breaks the promise, which ends the wait as well.
  ready.wait();
}

}  // namespace norvu::core
