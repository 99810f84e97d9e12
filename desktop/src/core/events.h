// How the desktop program's components reach the page: events emitted to every window of the
// page, and per-call event channels that the page hands to a command as "onEvent".
// The shell layer implements both; tests use recording fakes.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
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

  // Flow control for senders that pass on what they read from a socket. A channel that holds
  // its messages until the page has taken them keeps them within a budget (kPageBacklog...);
  // while the budget is spent, a sender reads no further. when_room() runs fn once there is
  // room again: at once, on the calling thread, when there is room now; otherwise later, on
  // another thread. It runs as well once the channel can deliver no more, so the sender finds
  // out with its next send; should the channel go before that, fn is destroyed without running.
  // The default: always room.
  virtual void when_room(std::function<void()> fn);
};
using EventChannelPtr = std::shared_ptr<EventChannel>;

// The budget of channel messages handed to the page and not yet taken by it, in bytes: for
// each channel, and for all channels together. A message is always handed over; a sender that
// waits for room (above) holds back once the budget is spent, so a page that does not keep up
// stops the sockets it reads instead of filling the program's memory.
inline constexpr std::size_t kPageBacklogPerChannel = std::size_t{8} << 20;
inline constexpr std::size_t kPageBacklogTotal = std::size_t{32} << 20;

// Blocks the calling thread until the channel has room (when_room above).
void wait_for_room(EventChannel& channel);

// The application handle: emits a named event with a JSON payload to every window of the page.
// Returns false when the emission failed. Safe to call from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual bool emit_all(std::string_view event, const boost::json::value& payload) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace norvu::core
