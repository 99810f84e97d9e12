// A private X display and session bus for tests of windowed programs: Xvfb on a free display
// number and dbus-daemon --session, both ended with this object. env() gives the variables a
// child needs to use them (DISPLAY, DBUS_SESSION_BUS_ADDRESS, and software rendering for the
// web view). Under the sanitizer build it also suppresses UBSan's vptr check in libstdc++'s
// shared_ptr code, which JavaScriptCore calls through the program's own copy of it with
// objects whose type information lives in the library (a false report that ends the child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace norvu::test {

class DisplayRig {
 public:
  DisplayRig();
  ~DisplayRig();
  DisplayRig(const DisplayRig&) = delete;
  DisplayRig& operator=(const DisplayRig&) = delete;

  bool ok() const { return !display_.empty() && !bus_address_.empty(); }
  std::string error() const { return error_; }
  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }
  std::map<std::string, std::optional<std::string>> env() const;

  // The top-level window that belongs to pid (by _NET_WM_PID), once it is mapped.
  std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::milliseconds timeout) const;
  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  bool request_close(unsigned long window) const;
  // Unmaps the window behind its program's back (as a window manager hiding it would), and
  // whether it is shown on the screen.
  bool unmap(unsigned long window) const;
  bool viewable(unsigned long window) const;
  // Saves the whole screen as PNG; true on success.
  bool screenshot(const std::string& png_path) const;
  // The number of distinct colours in a PNG (0 when it cannot be read).
  static long count_colours(const std::string& png_path);

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::string display_, bus_address_, error_;
  std::string ubsan_suppressions_;  // file, under the sanitizer build only
};

// Runs a program to its end (at most timeout) and returns its exit status and output.
struct RunResult {
  std::optional<int> status;
  std::string out, err;
};
RunResult run_program(ChildOptions options, std::chrono::milliseconds timeout);

}  // namespace norvu::test
