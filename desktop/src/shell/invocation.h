// One page command as the shell delivers it to the program's command handler: the name, the
// arguments, the application handle, the channel resolver and the responder.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/result.h"

namespace norvu::shell {

// Resolves or rejects the page's call, exactly once. Thread-safe.
using Responder = std::function<void(Result<boost::json::value>)>;

struct Invocation {
  std::string command;
  boost::json::value args;  // an object; anything else reads as no arguments
  core::AppHandlePtr app;
  // Turns the page's channel reference into a channel; nullptr when the value is not one.
  std::function<core::EventChannelPtr(const boost::json::value&)> resolve_channel;
  // Ends this instance and starts the program again.
  std::function<void()> restart_app;
  Responder respond;
};

// The shell's rejection of a command that no handler knows.
std::string command_not_found_text(std::string_view name);

}  // namespace norvu::shell
