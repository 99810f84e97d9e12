#include "zeph/service.h"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "zeph/app/app.h"
#include "zeph/auth/sqlite_token_store.h"
#include "zeph/auth/token_protection.h"
#include "zeph/base/crash.h"
#include "zeph/base/descriptors.h"
#include "zeph/http/server.h"
#include "zeph/lifespan.h"
#include "zeph/base/log.h"
#include "zeph/routers/phone_analyze.h"
#include "zeph/routes.h"
#include "zeph/base/text.h"

namespace zeph {
namespace asio = boost::asio;

namespace {

struct Args {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::string error;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg.rfind("--host", 0) == 0) {
      a.host = value("--host");
      if (!a.host) a.error = "--host needs a value";
    } else if (arg.rfind("--port", 0) == 0) {
      auto v = value("--port");
      auto n = v ? parse_int_text(*v) : std::nullopt;
      if (!n || *n < 0 || *n > 65535)
        a.error = "--port needs a port number (0 to 65535)";
      else
        a.port = *n;
    } else {
      a.error = "unknown argument: " + arg;
    }
    if (!a.error.empty()) break;
  }
  return a;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void make_components(App& app) {
  const auto& s = app.settings;
  app.auth_client = std::make_unique<auth::NorvuAuthClient>(
      auth::AuthConfig{s.NORVU_CLIENT_ID, s.NORVU_OAUTH_URL, s.NORVU_SUPABASE_URL,
                       s.NORVU_SUPABASE_ANON_KEY, static_cast<long long>(s.BACKEND_PORT)},
      std::make_shared<auth::SqliteTokenStore>([&app] { return app.engine.get(); }),
      std::make_shared<auth::TokenProtector>());
  app.norvu_client = std::make_unique<hosted::NorvuClient>(
      hosted::HostedConfig{s.NORVU_SUPABASE_URL, s.NORVU_SUPABASE_ANON_KEY, s.NORVU_BACKEND_URL,
                           s.NORVU_OAUTH_URL},
      *app.auth_client, [&app] { return app.engine.get(); });
  // Sign-out drops the hosted-database session (the active organisation, the local ids).
  app.auth_client->set_on_signed_out([&app] { app.norvu().reset(); });
  app.llm_client = std::make_unique<llm::LlmClientCache>(routers::tuvren_access(app));
}

int run_service(int argc, char** argv) {
  init_logging(log_options_from_env());
  auto args = parse_args(argc, argv);
  if (!args.error.empty()) {
    SPDLOG_CRITICAL("{} (usage: main [--host HOST] [--port PORT])", args.error);
    flush_and_stop_logging();
    return 2;
  }
  install_fault_log();
  raise_descriptor_limit();

  asio::io_context ioc(1);
  App app(ioc);
  try {
    app.settings = load_settings(current_environment(), program_directory());
  } catch (const SettingsError& e) {
    SPDLOG_CRITICAL("Invalid setting {}", e.what());
    flush_and_stop_logging();
    return 1;
  }
  if (args.host) app.settings.BACKEND_HOST = *args.host;
  if (args.port) app.settings.BACKEND_PORT = *args.port;
  app.policy.backend_token = std::string(trim(env_or_empty("NORVU_PHONE_BACKEND_TOKEN")));
  app.policy.cors_origins =
      http::cors_origins_with_extra(env_or_empty("NORVU_PHONE_EXTRA_CORS_ORIGIN"));
  app.policy.host_names = http::host_names_with(app.settings.BACKEND_HOST);
  make_components(app);
  register_routes(app);

  install_crash_handlers(ioc);
  if (!lifespan_start(app)) {
    flush_and_stop_logging();
    return 1;
  }

  int status = 0;
  http::Server server(ioc, app.router, app.policy);
  DeferredStart deferred;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await lifespan_continue(app, deferred);
        server.listen(app.settings.BACKEND_HOST,
                      static_cast<std::uint16_t>(app.settings.BACKEND_PORT));
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        SPDLOG_ERROR("Could not serve on {}:{}: {}", app.settings.BACKEND_HOST,
                     app.settings.BACKEND_PORT, describe_exception(e));
        status = 1;
        ioc.stop();
      });
  ioc.run();
  if (status == 0) lifespan_shutdown(app, deferred);
  flush_and_stop_logging();
  return status;
}

}  // namespace zeph
