// How the desktop program's components reach the page: events emitted to every window of the
// page, and per-call event channels that the page hands to a command as "onEvent".
// The shell layer implements both; tests use recording fakes.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace norvu::core {

// A channel that the page created and passed to a command. Values reach the page's callback
// for the channel in the order sent. send() returns false when the value cannot be delivered
// (the page or its window is gone). Safe to call from any thread.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual bool send(const boost::json::value& message) = 0;
  // The same for a value this program has already written as JSON text (one whole JSON value,
  // never text from outside): channels that deliver text pass it on as it is, without building
  // and serialising the value again. The default parses it and sends the value; text that is
  // not JSON is not delivered.
  virtual bool send_text(std::string json_text);
};
using EventChannelPtr = std::shared_ptr<EventChannel>;

// The application handle: emits a named event with a JSON payload to every window of the page.
// Returns false when the emission failed. Safe to call from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual bool emit_all(std::string_view event, const boost::json::value& payload) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace norvu::core
