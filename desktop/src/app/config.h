// The compiled-in configuration of the desktop program: identity, the embedded page with its
// script hashes and content-security policy, the page address and the main window.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace norvu::app {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string page_url;  // the embedded index.html, or the development address in debug builds
  std::vector<std::string> script_hashes;
  std::string content_security_policy;
  shell::WindowSettings main_window;
};

// Builds the configuration; fails when the embedded page files are unusable.
Result<AppConfig> build_config();

// Runs build_config on a thread with an 8 MiB stack and waits for it. When the thread cannot
// be made or the configuration cannot be built, the error is the line to report.
Result<AppConfig> build_config_on_large_stack();

}  // namespace norvu::app
