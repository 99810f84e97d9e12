#include "app/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "app/config.h"
#include "app/dispatch.h"
#include "core/product.h"
#include "backend/state.h"
#include "core/log.h"
#include "backend/health.h"
#include "backend/launch.h"
#include "backend/startup_log.h"
#include "platform/paths.h"
#include "platform/scheme_handler.h"
#include "platform/single_instance.h"
#include "shell/deeplink.h"
#include "shell/tray.h"

namespace norvu::app {

namespace fs = std::filesystem;
using core::eprintln;

namespace {

// False when the thread cannot start: reported, and the shell's run ends as for a failed
// set-up (set-up returns at once).
template <typename Fn>
bool start_thread(shell::Shell& shell, const char* what, Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    std::string line = std::string("[NorvuPhone] failed to start the ") + what + " thread: " + e.what();
    eprintln(line);
    shell.fail_setup(std::move(line));
    return false;
  }
}

// Registers the "norvu-phone" scheme for the current user.
Result<void> register_deep_link_scheme() {
  auto exe = platform::executable_path();
  if (!exe) return error("cannot name the executable");
  auto data = platform::user_data_folder();
  auto config = platform::user_config_folder();
  if (!data || !config) return error("no per-user data or config folder");
  platform::SchemeHandler h{std::string(core::kDeepLinkScheme), std::string(core::kIdentifier),
                            std::string(core::kProductName), *exe};
  return platform::register_scheme_handler(h, *data, *config);
}

}  // namespace

std::optional<fs::path> resolve_resource_dir() {
  if (const char* over = std::getenv("NORVU_PHONE_RESOURCE_DIR"); over && *over) {
    if (platform::path_exists(over)) return fs::path(over);
  }
  auto folder = platform::executable_folder();
  if (!folder) return std::nullopt;
  std::string text = (*folder / "bundled-resources").string();
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  return fs::path(text);
}

std::optional<fs::path> resolve_app_data_dir_opt() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value();
}

std::string launch_header(const std::optional<fs::path>& r, const std::optional<fs::path>& a,
                          std::uint16_t port) {
  return "\n=== Norvu Phone launch ===\nresource_dir=" + backend::debug_path(r) +
         "\napp_data_dir=" + backend::debug_path(a) + "\nport=" + std::to_string(port) + "\n\n";
}

Result<void> setup_app(shell::Shell& shell, const AppConfig& config, std::uint16_t port) {
  backend::reclaim_port(port);
  auto resource_dir = resolve_resource_dir();
  auto app_data_dir = resolve_app_data_dir_opt();
  eprintln("[NorvuPhone] Resource dir: " + backend::debug_path(resource_dir));
  eprintln("[NorvuPhone] App data dir: " + backend::debug_path(app_data_dir));
  eprintln(std::string("[NorvuPhone] Debug assertions: ") + (core::kDebugBuild ? "true" : "false"));
  if (app_data_dir) {
    backend::make_app_data_dir(*app_data_dir);
    backend::append_to_file(*app_data_dir / backend::kStartupLogName,
                            launch_header(resource_dir, app_data_dir, port));
  }

  if (auto r = shell.create_window(config.main_window); !r) return r;
  shell.on_close_requested("main", [&shell] { shell.exit(0); });

  if (auto tray = shell::create_tray(shell); !tray)
    eprintln("[NorvuPhone] Failed to init tray: " + tray.error());
  if (auto scheme = register_deep_link_scheme(); scheme)
    eprintln("[NorvuPhone][deeplink] runtime register('norvu-phone') ok");
  else
    eprintln("[NorvuPhone][deeplink] runtime register('norvu-phone') failed: " + scheme.error());

  auto& state = backend::supervision_state();
  state.resource_dir.set(resource_dir);
  state.app_data_dir.set(app_data_dir);

  if (!start_thread(shell, "backend start", [port, resource_dir, app_data_dir] {
        backend::backend_start_thread(port, resource_dir, app_data_dir);
      }))
    return {};
  (void)start_thread(shell, "watchdog", [port, handle = shell.app_handle()] {
    backend::backend_watchdog(port, handle);
  });
  return {};
}

void on_run_event(shell::RunEvent event) {
  if (event != shell::RunEvent::kExit) return;
  backend::supervision_state().exiting.set(true);
  backend::kill_backend("app-exit");
}

int run(int argc, char** argv) {
  backend::supervision_state().backend_port.set(core::kDefaultBackendPort);
  const std::uint16_t port = core::kDefaultBackendPort;

  // A second start hands its working directory and arguments to the first and ends here.
  std::vector<std::string> args(argv, argv + argc);
  std::error_code cwd_error;
  std::string handover = shell::join_handover(fs::current_path(cwd_error).string(), args);
  auto outcome = platform::SingleInstance::Outcome::kOrdinary;
  auto guard = platform::SingleInstance::acquire(std::string(core::kIdentifier), handover, outcome);
  if (outcome == platform::SingleInstance::Outcome::kHandedOver) return 0;

  auto built_config = build_config_on_large_stack();
  if (!built_config) {
    eprintln(built_config.error());
    return core::kFatalExitCode;
  }
  AppConfig config = std::move(built_config).value();

  shell::ShellConfig shell_config;
  shell_config.content_security_policy = config.content_security_policy;
  if (auto dir = resolve_app_data_dir_opt()) {
    // Made (0700) before anything else can make it: the web view makes its data folder in it.
    backend::make_app_data_dir(*dir);
    shell_config.webview_data_dir = *dir / kWebViewDataFolder;
  }
  // Never freed: threads the commands started may still use it when the entry ends the
  // process (without destructors).
  auto& components = *new Components(port);
  shell_config.command_handler = [&components](Invocation inv) {
    return invoke_dispatch(components, std::move(inv));
  };
  if (core::kDebugBuild) shell_config.trusted_origins = {std::string(core::kDevPageUrl)};
  shell_config.current_deep_links = shell::start_deep_links(args);
  auto built = shell::Shell::build(std::move(shell_config));
  if (!built) {
    eprintln("[NorvuPhone] error while building the application: " + built.error());
    return core::kFatalExitCode;
  }
  auto shell = std::move(built).value();
  if (guard) {
    shell::Shell* s = shell.get();  // the guard, and with it the listener, goes first
    guard->listen([s](std::string text) {
      s->on_main_loop([text = std::move(text)](shell::Shell& shell) {
        std::string cwd;
        std::vector<std::string> second_args;
        shell::split_handover(text, cwd, second_args);
        shell::on_second_instance(shell, second_args, cwd);
      });
    });
  }

  int code = shell->run([&](shell::Shell& s) { return setup_app(s, config, port); }, on_run_event);
  // A failed set-up ends the program, never restarts it.
  const bool restart = !shell->setup_failure() && shell->restart_requested();
  guard.reset();  // before the restart, so the new process becomes the first instance
  shell.reset();
  if (restart) {
    if (auto exe = platform::executable_path()) {
      ::execv(exe->c_str(), argv);
      eprintln("[NorvuPhone] restart failed: " + std::string(std::strerror(errno)));
    }
  }
  (void)argc;
  return code;
}

}  // namespace norvu::app
