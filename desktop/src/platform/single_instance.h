// The single-instance guard: the first start holds a lock file ("<id>-sim") and listens on a
// Unix-domain socket ("<id>-siw") in the user's runtime folder; a later start connects, hands
// over "cwd|arg|arg..." ending in a NUL, and exits. Both ends check that the other runs as
// the same user: the listener checks the sender, the sender the listener, before the text goes.
//
// Threading: acquire() on the main thread before the shell is built; listen() starts one
// thread that accepts hand-overs and passes each text to the callback (on that thread). The
// destructor stops and joins it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvu::platform {

class SingleInstance {
 public:
  enum class Outcome { kFirst, kHandedOver, kOrdinary };

  // The folder that holds the lock and the socket: $XDG_RUNTIME_DIR when set, not empty and
  // the user's own; else a private folder "<id>-<uid>" in the temporary folder, created 0700
  // and used only while it is this user's, no link and closed to others; else (another user
  // made that one) home_runtime_dir. Nothing when there is no such folder.
  static std::optional<std::filesystem::path> runtime_dir(const std::string& id);

  // "<id>" in $XDG_STATE_HOME (when absolute), else in ~/.local/state: created 0700 with its
  // missing parents, closed to others when this user's, and used only while it is this user's
  // and no link.
  static std::optional<std::filesystem::path> home_runtime_dir(const std::string& id);

  // Takes the guard, or hands text to the running instance (kHandedOver: exit with 0).
  // kOrdinary: another holds the lock but does not answer; start as an ordinary instance.
  static std::unique_ptr<SingleInstance> acquire(const std::string& id, const std::string& text,
                                                 Outcome& outcome);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  void listen(std::function<void(std::string)> on_text);

 private:
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path);
  void serve();

  int lock_fd_ = -1, listen_fd_ = -1, stop_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(std::string)> on_text_;
  std::thread thread_;
};

}  // namespace norvu::platform
