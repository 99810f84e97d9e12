// The single-instance guard: the first start holds a lock file ("<id>-sim") and listens on a
// Unix-domain socket ("<id>-siw") in $XDG_RUNTIME_DIR; a later start connects, hands over
// "cwd|arg|arg..." ending in a NUL, and exits. Only peers of the same user are heard.
//
// Threading: acquire() on the main thread before the shell is built; listen() starts one
// thread that accepts hand-overs and passes each text to the callback (on that thread). The
// destructor stops and joins it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace norvu::platform {

class SingleInstance {
 public:
  enum class Outcome { kFirst, kHandedOver, kOrdinary };

  // The folder that holds the lock and the socket: $XDG_RUNTIME_DIR, else /tmp.
  static std::filesystem::path runtime_dir();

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
