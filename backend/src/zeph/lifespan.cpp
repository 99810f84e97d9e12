#include "zeph/lifespan.h"

#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <filesystem>
#include <fstream>

#include "zeph/app/app.h"
#include "zeph/base/log.h"
#include "zeph/base/path_utils.h"
#include "zeph/base/private_files.h"
#include "zeph/base/service_info.h"
#include "zeph/startup_steps.h"

namespace zeph {
namespace fs = std::filesystem;
namespace asio = boost::asio;

void write_startup_error(const std::string& data_dir, const std::string& type,
                         const std::string& message, const std::string& trace) {
  try {
    try {
      make_private_directories(data_dir);
    } catch (const fs::filesystem_error&) {
      // The writing below fails too, and is ignored as well.
    }
    std::ofstream out(fs::path(data_dir) / "startup_error.txt", std::ios::binary | std::ios::trunc);
    out << type << ": " << message << "\n\n" << trace;
  } catch (...) {
  }
}

namespace {

std::string env_files_text(const Settings& s) {
  if (s.env_files.empty()) return "none";
  std::string out;
  for (auto& f : s.env_files) out += (out.empty() ? "" : ", ") + f.string();
  return out;
}

// One deferred step with its framing; a failure that escapes the step is logged and the
// start goes on.
asio::awaitable<void> step(const char* name, asio::awaitable<void> body) {
  SPDLOG_DEBUG("deferred[step]: enter {}", name);
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    SPDLOG_ERROR("deferred[step]: {} failed: {}: {}", name, exception_type_name(e), e.what());
  } catch (const std::exception& e) {
    SPDLOG_ERROR("deferred[step]: {} failed: {}: {}", name, exception_type_name(e), e.what());
  }
  SPDLOG_DEBUG("deferred[step]: exit {}", name);
}

}  // namespace

bool lifespan_start(App& app) {
  auto& s = app.settings;
  SPDLOG_INFO("Starting Ostrel v{}", kServiceVersion);
  SPDLOG_INFO(
      "Config: NORVU_PHONE_DEV_MODE={}, NORVU_BACKEND_URL={}, NORVU_SUPABASE_URL={}, "
      "OPENAI_API_KEY={}, "
      "env_file={}",
      s.NORVU_PHONE_DEV_MODE ? "true" : "false", s.NORVU_BACKEND_URL,
      s.NORVU_SUPABASE_URL.empty() ? "empty" : "set", s.OPENAI_API_KEY.empty() ? "empty" : "set",
      env_files_text(s));
  if (!s.NORVU_PHONE_DEV_MODE && !s.OPENAI_API_KEY.empty())
    SPDLOG_WARN(
        "OPENAI_API_KEY present in prod env \u2014 IGNORED for privacy. Vision and embedding calls "
        "route through "
        "the Tuvren openai-proxy.");
  enrich_path();

  // The critical block: any failure here stops the start.
  std::string type, message, trace;
  try {
    ensure_data_directories(s);
    std::error_code ec;
    fs::remove(s.DATA_DIR / "startup_error.txt", ec);
    app.engine = open_store(s.DATA_DIR);
    app.engine->run_blocking([](sqlite3* db) { init_db(db); });
    load_app_settings_from_db(s, *app.engine);
  } catch (const StoreError& e) {
    type = e.type();
    message = e.what();
    trace = e.trace();
  } catch (const fs::filesystem_error& e) {
    type = "OSError";
    message = e.what();
    trace = current_trace(1);
  } catch (const std::exception& e) {
    type = exception_type_name(e);
    message = e.what();
    trace = current_trace(1);
  }
  if (!type.empty()) {
    write_startup_error(s.DATA_DIR.string(), type, message, trace);
    SPDLOG_CRITICAL("Startup failed during DB/migration init: {}: {}", type, message);
    if (app.engine) app.engine->dispose();
    return false;
  }
  return true;
}

asio::awaitable<void> lifespan_continue(App& app, DeferredStart& deferred) {
  if (startup::sign_in_configured(app)) {
    try {
      co_await startup::load_tokens(app);
    } catch (const std::exception& e) {
      SPDLOG_WARN("Could not load Norvu auth tokens: {}", e.what());
    }
  }
  SPDLOG_INFO("Core init done \u2014 serving requests, deferring remaining init");
  deferred.start(app);
}

asio::awaitable<void> deferred_init(App& app) {
  co_await step("supabase_jwt_refresh", startup::supabase_jwt_refresh(app));
  co_await step("org_id", startup::org_id(app));
  co_await step("token_refresh_loop", startup::token_refresh_loop(app));
  co_await step("wake_detection_loop", startup::wake_detection_loop(app));
  SPDLOG_INFO("Deferred initialization complete");
}

void DeferredStart::start(App& app) {
  *running_ = true;
  asio::co_spawn(
      app.ioc, deferred_init(app),
      asio::bind_cancellation_slot(cancel_->slot(), [running = running_](std::exception_ptr e) {
        *running = false;
        if (e) log_unretrieved_failure("deferred_init", e);
      }));
}

void DeferredStart::cancel() {
  if (*running_) cancel_->emit(asio::cancellation_type::terminal);
}

void lifespan_shutdown(App& app, DeferredStart& deferred) {
  deferred.cancel();
  if (app.engine) app.engine->dispose();
  SPDLOG_INFO("Ostrel shutdown complete");
}

}  // namespace zeph
