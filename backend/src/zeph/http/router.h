// The route layer: HTTP routes (method + path pattern -> handler coroutine) and WebSocket
// routes. Patterns are literal paths with "{name}" segments (one segment) or a final
// "{name:path}" (the rest of the path, "/" included). No two patterns may overlap.
//
// Threading: routes are added before serving starts; matching happens on the event loop.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeph/http/request.h"
#include "zeph/http/websocket.h"

namespace zeph::http {

struct RouteOptions {
  std::size_t body_limit = 1 << 20;       // bytes
  std::chrono::seconds read_timeout{30};  // reading the body
  bool log_query = true;                  // false: the access log shows the path alone
  bool liveness = false;                  // its polls without a query leave no access-log line
};

class Router {
 public:
  // GET routes answer HEAD too.
  void add(std::initializer_list<std::string_view> methods, std::string_view pattern,
           Handler handler, RouteOptions options = {});
  void add_ws(std::string_view pattern, WsHandler handler, WsOptions options = {});

  struct HttpMatch {
    const Handler* handler = nullptr;       // null: no route for this method
    const RouteOptions* options = nullptr;  // the options of the path's route (any method)
    bool path_known = false;                // some route has this path
    std::vector<std::string> allowed;       // methods of the path (for 405's Allow)
    std::map<std::string, std::string> params;
  };
  HttpMatch match(std::string_view method, std::string_view path) const;

  struct WsMatch {
    const WsHandler* handler = nullptr;
    const WsOptions* options = nullptr;
    std::map<std::string, std::string> params;
  };
  WsMatch match_ws(std::string_view path) const;

 private:
  struct Pattern {
    std::vector<std::string> segments;  // "{x}" for a parameter
    std::string tail_param;             // the final "{x:path}" parameter's name, if any
    bool matches(std::string_view path, std::map<std::string, std::string>& params) const;
  };
  static Pattern compile(std::string_view pattern);
  struct HttpRoute {
    Pattern pattern;
    std::string text;
    std::map<std::string, Handler> handlers;  // method -> handler
    RouteOptions options;
  };
  struct WsRoute {
    Pattern pattern;
    WsHandler handler;
    WsOptions options;
  };
  std::vector<HttpRoute> http_;
  std::vector<WsRoute> ws_;
};

}  // namespace zeph::http
