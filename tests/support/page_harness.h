// Shared by the tests that load a page into a real shell window: run the loop until the page
// finishes, and read the result line the page's server printed.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/embedded.h"
#include "shell/shell.h"
#include "support/test_env.h"

namespace norvu::shell::test_page {

// Window settings for the page at http://127.0.0.1:port/ with the page-side bridge injected.
inline WindowSettings page_window(std::uint16_t port) {
  WindowSettings w;
  w.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  w.document_start_scripts = {std::string(shell_script("bridge.js"))};
  return w;
}

// Runs the shell's loop with window w. A watchdog ends the loop with code 3 when the page has
// not finished within 90 s, so the test always ends. Returns the loop's exit code.
inline int run_page(Shell& shell, const WindowSettings& w) {
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    norvu::test::wait_until([&] { return finished.load(); }, std::chrono::seconds(90));
    if (!finished) shell.exit(3);
  });
  int code = shell.run([&](Shell& sh) { return sh.create_window(w); }, [](RunEvent) {});
  finished = true;
  guard.join();
  return code;
}

// A command of the page: true when handled (and answered). Gets the shell it runs in.
using PageCommand = std::function<bool(Invocation& inv, Shell& shell)>;

// Builds a shell that trusts the page's server at 127.0.0.1:port, answers "finish" by ending
// the loop with 0 and hands every other command to `command`; runs the page as run_page does,
// with the shell scripts named in `more_scripts` injected after the bridge.
// Returns the loop's exit code, or why the shell could not be built.
inline Result<int> run_page_commands(std::uint16_t port, PageCommand command,
                                     const std::vector<std::string_view>& more_scripts = {}) {
  Shell* shell_ptr = nullptr;
  ShellConfig config;
  config.trusted_origins = {"http://127.0.0.1:" + std::to_string(port)};
  config.command_handler = [&](Invocation inv) {
    if (inv.command == "finish") {
      inv.respond(boost::json::value(nullptr));
      shell_ptr->exit(0);
      return true;
    }
    return command(inv, *shell_ptr);
  };
  auto built = Shell::build(std::move(config));
  if (!built) return error(built.error());
  auto shell = std::move(built).value();
  shell_ptr = shell.get();
  WindowSettings w = page_window(port);
  for (auto name : more_scripts) w.document_start_scripts.emplace_back(shell_script(name));
  return run_page(*shell, w);
}

// The JSON after "RESULT <name> " on the last such line of the server's output (null if none).
inline boost::json::value page_result(const std::string& server_out, const std::string& name) {
  const std::string prefix = "RESULT " + name + " ";
  std::istringstream in(server_out);
  std::string line;
  boost::json::value r;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) r = boost::json::parse(line.substr(prefix.size()));
  return r;
}

}  // namespace norvu::shell::test_page
