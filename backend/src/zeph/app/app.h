// The service's components, one of each, made once in run_service and used only from the one
// event loop: the settings, the store's engine, the "/ws" hub (`ws_manager`), the background
// task set, the access policy (backend token and CORS origins), the route table, the
// sign-in client and the hosted-database client. Route handlers reach them through the App
// they were registered with; no component reads another one through a global.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>

#include "zeph/auth/norvu_auth_client.h"
#include "zeph/base/tasks.h"
#include "zeph/hosted/norvu_client.h"
#include "zeph/http/access.h"
#include "zeph/http/router.h"
#include "zeph/http/ws_hub.h"
#include "zeph/store/database.h"
#include "zeph/store/settings.h"

namespace zeph {

struct App {
  explicit App(boost::asio::io_context& ioc_) : ioc(ioc_), tasks(ioc_.get_executor()) {}

  boost::asio::io_context& ioc;
  Settings settings;
  std::unique_ptr<Engine> engine;  // made by the start-up's critical block
  ConnectionManager ws_manager;
  BackgroundTasks tasks;  // `_keep`: long-running loops started at start-up
  http::AccessPolicy policy;
  http::Router router;
  std::unique_ptr<auth::NorvuAuthClient> auth_client;  // made by make_components
  std::unique_ptr<hosted::NorvuClient> norvu_client;   // made by make_components

  auth::NorvuAuthClient& auth() {
    if (!auth_client) throw std::logic_error("sign-in client not made yet");
    return *auth_client;
  }
  hosted::NorvuClient& norvu() {
    if (!norvu_client) throw std::logic_error("hosted-database client not made yet");
    return *norvu_client;
  }
};

// Makes the components that depend on the settings (call after the settings are loaded and
// before the routes are registered).
void make_components(App& app);

}  // namespace zeph
