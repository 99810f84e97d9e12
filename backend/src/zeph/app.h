// The service's process-wide objects, made once in run_service and used only from the one
// event loop: the settings, the store's engine, the "/ws" hub (`ws_manager`), the background
// task set, the access policy (backend token and CORS origins) and the route table. Route
// handlers reach them through the App they were registered with. Later components (the sign-in
// client, the hosted-database client) add their own process-wide object here as a member.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "zeph/database.h"
#include "zeph/http/access.h"
#include "zeph/http/router.h"
#include "zeph/settings.h"
#include "zeph/tasks.h"
#include "zeph/ws_hub.h"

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
};

}  // namespace zeph
