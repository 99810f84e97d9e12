#include "zeph/http/router.h"

#include <stdexcept>

namespace zeph::http {

Router::Pattern Router::compile(std::string_view pattern) {
  Pattern p;
  p.literal_prefix = std::string(pattern.substr(0, pattern.find('{')));
  std::string_view rest = pattern;
  if (rest.empty() || rest.front() != '/')
    throw std::invalid_argument("route pattern must start with /");
  rest.remove_prefix(1);
  while (true) {
    auto slash = rest.find('/');
    std::string seg(rest.substr(0, slash));
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}' &&
        seg.find(":path") != std::string::npos) {
      if (slash != std::string_view::npos) throw std::invalid_argument("{name:path} must be last");
      p.tail_param = seg.substr(1, seg.find(':') - 1);
      break;
    }
    p.segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

bool Router::Pattern::matches(std::string_view path,
                              std::map<std::string, std::string>& params) const {
  if (path.empty() || path.front() != '/') return false;
  // Every path the pattern takes starts with its literal part: most patterns fail here.
  if (!path.starts_with(literal_prefix)) return false;
  std::string_view rest = path.substr(1);
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto slash = rest.find('/');
    bool last_in_path = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    const auto& want = segments[i];
    bool is_param = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (is_param) {
      if (seg.empty()) return false;
      found[want.substr(1, want.size() - 2)] = std::string(seg);
    } else if (seg != want) {
      return false;
    }
    bool last_in_pattern = i + 1 == segments.size();
    if (last_in_pattern) {
      if (!tail_param.empty()) {
        if (last_in_path) return false;
        std::string_view tail = rest.substr(slash + 1);
        if (tail.empty()) return false;
        found[tail_param] = std::string(tail);
        params = std::move(found);
        return true;
      }
      if (!last_in_path) return false;
      params = std::move(found);
      return true;
    }
    if (last_in_path) return false;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

void Router::add(std::initializer_list<std::string_view> methods, std::string_view pattern,
                 Handler handler, RouteOptions options) {
  HttpRoute* route = nullptr;
  for (auto& r : http_)
    if (r.text == pattern) route = &r;
  if (!route) {
    http_.push_back(HttpRoute{compile(pattern), std::string(pattern), {}, options});
    route = &http_.back();
  }
  for (auto m : methods) {
    route->handlers[std::string(m)] = handler;
    if (m == "GET" && !route->handlers.count("HEAD")) route->handlers["HEAD"] = handler;
  }
}

void Router::add_ws(std::string_view pattern, WsHandler handler, WsOptions options) {
  ws_.push_back(WsRoute{compile(pattern), std::move(handler), options});
}

Router::HttpMatch Router::match(std::string_view method, std::string_view path) const {
  HttpMatch m;
  for (auto& r : http_) {
    std::map<std::string, std::string> params;
    if (!r.pattern.matches(path, params)) continue;
    m.path_known = true;
    m.options = &r.options;
    m.methods = &r.handlers;
    if (auto it = r.handlers.find(method); it != r.handlers.end()) {
      m.handler = &it->second;
      m.params = std::move(params);
    }
    return m;
  }
  return m;
}

std::vector<std::string> Router::HttpMatch::allowed() const {
  std::vector<std::string> out;
  if (methods)
    for (auto& [k, _] : *methods) out.push_back(k);
  return out;
}

Router::WsMatch Router::match_ws(std::string_view path) const {
  WsMatch m;
  for (auto& r : ws_) {
    std::map<std::string, std::string> params;
    if (!r.pattern.matches(path, params)) continue;
    m.handler = &r.handler;
    m.options = &r.options;
    m.params = std::move(params);
    return m;
  }
  return m;
}

}  // namespace zeph::http
