#include "app/config.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/product.h"
#include "shell/csp.h"
#include "shell/embedded.h"

namespace norvu::app {

Result<AppConfig> build_config() {
  AppConfig c;
  c.product_name = std::string(core::kProductName);
  c.version = std::string(core::kVersion);
  c.identifier = std::string(core::kIdentifier);
  if (!shell::page_file("/index.html")) return error("the embedded page has no usable /index.html");
  for (std::size_t i = 0; i < shell::embedded::kScriptHashCount; ++i)
    c.script_hashes.emplace_back(shell::embedded::kScriptHashes[i]);
  c.content_security_policy = shell::content_security_policy(c.script_hashes);
  c.page_url = core::kDebugBuild ? std::string(core::kDevPageUrl) : shell::app_url("/index.html");

  auto bridge = shell::shell_script("bridge.js");
  auto picker = shell::shell_script("element_picker.js");
  if (bridge.empty() || picker.empty()) return error("the shell's page scripts are missing");
  c.main_window.label = "main";
  c.main_window.url = c.page_url;
  c.main_window.title = "";
  c.main_window.document_start_scripts = {std::string(bridge), std::string(picker)};
  return c;
}

Result<AppConfig> build_config_on_large_stack() {
  struct Job {
    std::optional<Result<AppConfig>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(build_config());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    return error("[NorvuPhone] building the application configuration failed: " +
                 (job.result ? job.result->error() : std::string("no result")));
  return std::move(*job.result);
}

}  // namespace norvu::app
