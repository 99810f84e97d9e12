// The desktop shell over GTK 3 and WebKitGTK: the event loop, windows that show the page,
// the application scheme that serves the embedded page files, the page's commands (handed to
// one command handler) and events to the page, link opening and restart.
//
// Threading: construct, run and create windows on the main thread (the one that built the
// shell; debug builds assert it). dispatch(), exit(), request_restart() and the AppHandle /
// EventChannel objects it hands out may be used from any thread; every GTK and WebKit call then
// happens on the main loop, in the order dispatched. What is handed out may outlive the shell:
// once the shell is gone it does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.h"
#include "core/events.h"
#include "core/result.h"

namespace norvu::shell {

enum class RunEvent { kReady, kExit };

struct WindowSettings {
  std::string label = "main";
  std::string url;  // what the window loads
  std::string title;
  int width = 1400, height = 900;
  int min_width = 800, min_height = 600;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  // Scripts that run at document start in the top-level document, before page scripts.
  std::vector<std::string> document_start_scripts;
};

struct ShellConfig {
  std::string content_security_policy;  // sent with every embedded page file
  std::optional<std::filesystem::path> webview_data_dir;
  // Receives every page command; false leaves it unknown ("Command {} not found").
  std::function<bool(shell::Invocation)> command_handler;
  // Origins whose pages may send commands (the application origin always may).
  std::vector<std::string> trusted_origins;
  // The deep-link facility's current URLs, which the page's deepLink.getCurrent() answers
  // (null when absent).
  std::optional<std::vector<std::string>> current_deep_links;
};

class Shell {
 public:
  // Initialises GTK and the web context; the error says why it cannot.
  static Result<std::unique_ptr<Shell>> build(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop: setup first when it is ready, then on_event(kReady); on_event(kExit)
  // after the loop ends. Returns the exit code asked for with exit(). A failed set-up is
  // reported ("[NorvuPhone] error while running application: setup failed: ...") and ends the
  // loop at once, without kReady or kExit: run() then returns core::kFatalExitCode, and the
  // program's entry ends the process.
  int run(const std::function<Result<void>(Shell&)>& setup,
          const std::function<void(RunEvent)>& on_event);
  // From set-up, for a failure set-up has reported itself: the run ends as for a failed
  // set-up once set-up returns. Main thread.
  void fail_setup(std::string reason);
  // Why the last run's set-up failed, if it did.
  const std::optional<std::string>& setup_failure() const;

  Result<void> create_window(const WindowSettings& settings);
  // Called on a close request of the window; the close itself goes on.
  void on_close_requested(const std::string& label, std::function<void()> handler);

  // Brings the window forward (un-minimise, show, focus); false when there is no such window.
  // show_before_focus picks the order of the last two requests. Main thread.
  bool bring_forward(const std::string& label, bool show_before_focus);

  // fn on the main loop, in order; on_main_loop's fn gets the shell, and is dropped when the
  // shell is gone or has stopped by the time it would run. Any thread.
  void dispatch(std::function<void()> fn);
  void on_main_loop(std::function<void(Shell&)> fn);
  void exit(int code);
  void request_restart();
  bool restart_requested() const;

  core::AppHandlePtr app_handle();

  // fn runs when the shell is destroyed, before its windows go: for what lives until the
  // shell's clean-up. Main thread.
  void on_cleanup(std::function<void()> fn);

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // handles on other threads keep weak references
};

// True for the addresses the shell opens in the desktop's default handler: "mailto:", "tel:",
// "http://" or "https://", then a word character and at least one more character.
bool is_openable_url(std::string_view url);

// The script that hands a channel message, given as its JSON text, to the page's channel.
std::string channel_script(std::int64_t channel_id, std::string_view json_text);

// The application origin's address for an embedded page path.
std::string app_url(std::string_view path = "/");

}  // namespace norvu::shell
