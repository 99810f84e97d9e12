// The route layer's pieces: pattern matching, the token and CORS decisions, targets and
// access-log lines, the validation helpers; and the small helpers around them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

#include "support/test_env.h"
#include "zeph/http/access.h"
#include "zeph/http/router.h"
#include "zeph/http/server.h"
#include "zeph/base/json_text.h"
#include "zeph/base/log.h"
#include "zeph/base/path_utils.h"
#include "zeph/routers/pages.h"
#include "zeph/base/text.h"

namespace zeph::http {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

Handler dummy() {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text("x"); };
}

Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = method;
  r.raw.method_string(method);
  r.raw.target(target);
  for (auto& [k, v] : headers) r.raw.set(k, v);
  EXPECT_TRUE(parse_target(target, r)) << target;
  return r;
}

TEST(Router, Patterns) {
  Router router;
  router.add({"GET"}, "/", dummy());
  router.add({"GET", "PATCH"}, "/settings", dummy());
  router.add({"POST"}, "/api/norvu/docs/{file_id}/reprocess", dummy());
  router.add({"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"},
             "/api/norvu/sb/{path:path}", dummy());
  struct Case {
    const char* method;
    const char* path;
    bool known, handled;
    std::map<std::string, std::string> params;
  };
  std::vector<Case> cases = {
      {"GET", "/", true, true, {}},
      {"HEAD", "/", true, true, {}},
      {"GET", "/settings", true, true, {}},
      {"POST", "/settings", true, false, {}},
      {"GET", "/settings/", false, false, {}},
      {"GET", "/settingsx", false, false, {}},
      {"POST", "/api/norvu/docs/f-1/reprocess", true, true, {{"file_id", "f-1"}}},
      {"POST", "/api/norvu/docs//reprocess", false, false, {}},
      {"POST", "/api/norvu/docs/a/b/reprocess", false, false, {}},
      {"GET", "/api/norvu/sb/rest/v1/calls", true, true, {{"path", "rest/v1/calls"}}},
      {"DELETE", "/api/norvu/sb/x", true, true, {{"path", "x"}}},
      {"GET", "/api/norvu/sb/", false, false, {}},
      {"GET", "/api/norvu/sb", false, false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.path_known, c.known);
    EXPECT_EQ(m.handler != nullptr, c.handled);
    if (c.handled) {
      EXPECT_EQ(m.params, c.params);
    }
  }
  EXPECT_EQ(router.match("POST", "/settings").allowed,
            (std::vector<std::string>{"GET", "HEAD", "PATCH"}));

  router.add_ws("/ws/recap/{channel}",
                [](std::shared_ptr<WsConnection>) -> boost::asio::awaitable<void> { co_return; });
  auto ws = router.match_ws("/ws/recap/mic");
  ASSERT_TRUE(ws.handler);
  EXPECT_EQ(ws.params.at("channel"), "mic");
  EXPECT_FALSE(router.match_ws("/ws").handler);
}

TEST(Access, TokenCheck) {
  AccessPolicy p;
  p.backend_token = "secret";
  struct Case {
    const char* name;
    Request req;
    bool pass;
  };
  std::vector<Case> cases = {
      {"no token", request("GET", "/settings"), false},
      {"header", request("GET", "/settings", {{"X-Norvu-Phone-Token", "secret"}}), true},
      {"header any case", request("GET", "/settings", {{"x-NORVU-phone-TOKEN", "secret"}}), true},
      {"query", request("GET", "/settings?token=secret"), true},
      {"query, percent-encoded", request("GET", "/settings?token=%73ecret"), true},
      {"empty header falls back to query",
       request("GET", "/settings?token=secret", {{"X-Norvu-Phone-Token", ""}}), true},
      {"wrong", request("GET", "/settings?token=secreT"), false},
      {"longer", request("GET", "/settings?token=secret2"), false},
      {"OPTIONS passes", request("OPTIONS", "/settings"), true},
      {"exempt root", request("GET", "/"), true},
      {"exempt inbound", request("POST", "/api/phone/inbound"), true},
      {"exempt callback", request("GET", "/api/norvu/callback?code=x"), true},
      {"exempt authorize", request("GET", "/api/norvu/authorize"), true},
      {"exempt connected", request("GET", "/api/norvu/connected"), true},
      {"callback with slash", request("GET", "/api/norvu/callback/"), false},
      {"status is not exempt", request("GET", "/api/norvu/status"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.http_allowed(c.req), c.pass);
  }
  AccessPolicy open;
  EXPECT_TRUE(open.http_allowed(request("GET", "/settings")));
  EXPECT_TRUE(open.ws_allowed(request("GET", "/ws")));
  EXPECT_FALSE(p.ws_allowed(request("GET", "/ws", {{"X-Norvu-Phone-Token", "secret"}})));
  EXPECT_FALSE(p.ws_allowed(request("GET", "/ws?token=")));
  EXPECT_TRUE(p.ws_allowed(request("GET", "/ws?token=secret")));
}

TEST(Access, CorsOrigins) {
  auto origins = cors_origins_with_extra("  https://a.example , , https://b.example,  ");
  ASSERT_EQ(origins.size(), 7u);
  EXPECT_EQ(origins[3], "http://localhost:5173");
  EXPECT_EQ(origins[4], "http://127.0.0.1:5173");
  EXPECT_EQ(origins[5], "https://a.example");
  EXPECT_EQ(origins[6], "https://b.example");
  EXPECT_EQ(cors_origins_with_extra("").size(), 5u);

  AccessPolicy p;
  p.cors_origins = origins;
  struct Case {
    const char* name;
    Request req;
    int status;  // 0: not a preflight
  };
  std::vector<Case> cases = {
      {"allowed",
       request("OPTIONS", "/x",
               {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}}),
       200},
      {"foreign origin",
       request("OPTIONS", "/x",
               {{"Origin", "https://c.example"}, {"Access-Control-Request-Method", "GET"}}),
       400},
      {"method",
       request("OPTIONS", "/x",
               {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "TRACE"}}),
       400},
      {"headers",
       request("OPTIONS", "/x",
               {{"Origin", "https://a.example"},
                {"Access-Control-Request-Method", "GET"},
                {"Access-Control-Request-Headers", "X-Other"}}),
       400},
      {"allowed headers any case",
       request(
           "OPTIONS", "/x",
           {{"Origin", "https://a.example"},
            {"Access-Control-Request-Method", "GET"},
            {"Access-Control-Request-Headers", "CONTENT-TYPE,x-norvu-phone-token, authorization"}}),
       200},
      {"no request method: plain OPTIONS",
       request("OPTIONS", "/x", {{"Origin", "https://a.example"}}), 0},
      {"no origin", request("OPTIONS", "/x", {{"Access-Control-Request-Method", "GET"}}), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = p.cors_preflight(c.req);
    EXPECT_EQ(res ? static_cast<int>(res->status) : 0, c.status);
  }
  auto res = p.cors_preflight(cases[1].req);
  EXPECT_EQ(res->body, "Disallowed CORS origin");
}

TEST(Access, HostCheckTakesTheConfiguredListenAddress) {
  EXPECT_EQ(host_names_with("127.0.0.1"), (std::vector<std::string>{"127.0.0.1", "localhost", "[::1]"}));
  EXPECT_EQ(host_names_with("::1"), (std::vector<std::string>{"127.0.0.1", "localhost", "[::1]"}));
  EXPECT_EQ(host_names_with("fe80::1").back(), "[fe80::1]");
  EXPECT_EQ(host_names_with("Phone.Local").back(), "phone.local");
  AccessPolicy p;
  p.host_names = host_names_with("phone.local");
  struct Case {
    std::vector<std::string> hosts;
    int status;  // 0: passes
  };
  const std::vector<Case> cases = {
      {{"phone.local:8000"}, 0},
      {{"PHONE.LOCAL:8000"}, 0},
      {{" localhost:8000 "}, 0},
      {{"phone.local:8000", "phone.local:8000"}, 400},
      {{}, 400},
      {{"phone.local:80x"}, 400},
      {{"phone.local:+8000"}, 400},
      {{"phone.local"}, 421},
      {{"phone.local:"}, 421},
      {{"phone.local.:8000"}, 421},
      {{"phone.lo%63al:8000"}, 421},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.hosts.empty() ? std::string("no Host") : c.hosts[0]);
    beast_http::fields f;
    for (auto& h : c.hosts) f.insert(beast_http::field::host, h);
    auto refused = p.host_refusal(f, 8000);
    EXPECT_EQ(refused ? static_cast<int>(*refused) : 0, c.status);
  }
  // The default port needs no number.
  beast_http::fields plain;
  plain.set(beast_http::field::host, "localhost");
  EXPECT_FALSE(p.host_refusal(plain, 80));
}

TEST(Access, LogLinesAndTargets) {
  boost::asio::ip::tcp::endpoint client(boost::asio::ip::make_address("127.0.0.1"), 5000);
  // The route's facts: the liveness polls leave no line, the callback's query stays out.
  const RouteOptions liveness{.liveness = true};
  const RouteOptions no_query{.log_query = false};
  EXPECT_FALSE(access_line(client, "GET", "/", "", 11, 200, &liveness));
  EXPECT_EQ(*access_line(client, "GET", "/", "x=1", 11, 200, &liveness),
            "127.0.0.1:5000 - \"GET /?x=1 HTTP/1.1\" 200");
  EXPECT_EQ(*access_line(client, "GET", "/", "", 11, 404), "127.0.0.1:5000 - \"GET / HTTP/1.1\" 404");
  EXPECT_EQ(*access_line(client, "PATCH", "/settings", "", 10, 422),
            "127.0.0.1:5000 - \"PATCH /settings HTTP/1.0\" 422");
  EXPECT_EQ(*access_line(client, "GET", "/api/norvu/callback", "code=abc&state=s", 11, 200, &no_query),
            "127.0.0.1:5000 - \"GET /api/norvu/callback HTTP/1.1\" 200");
  EXPECT_EQ(*access_line(client, "GET", "/settings", "a=1&token=s3cr3t&b=2", 11, 200),
            "127.0.0.1:5000 - \"GET /settings?a=1&token=[redacted]&b=2 HTTP/1.1\" 200");
  // The token's value is left out whatever the encoding of its key; other keys stay as sent.
  struct Redacted {
    const char* query;
    const char* logged;
  };
  for (auto& c : std::vector<Redacted>{
           {"%74oken=s3cr3t", "%74oken=[redacted]"},
           {"a=%74&tok%65n=s3cr3t", "a=%74&tok%65n=[redacted]"},
           {"%74%6F%6B%65%6E=s3cr3t&token=s3cr3t", "%74%6F%6B%65%6E=[redacted]&token=[redacted]"},
           {"token", "token"},
           {"tokens=1&Token=2&a+b=3&&x=", "tokens=1&Token=2&a+b=3&&x="},
       }) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(*access_line(client, "GET", "/settings", c.query, 11, 200),
              std::string("127.0.0.1:5000 - \"GET /settings?") + c.logged + " HTTP/1.1\" 200");
  }
  // The decoded path is written percent-encoded again: a line break in it forges no line.
  EXPECT_EQ(*access_line(client, "GET", "/x\r\n1.2.3.4:5 - \"GET /y\" 200 \xc3\xa9", "", 11, 404),
            "127.0.0.1:5000 - \"GET /x%0D%0A1.2.3.4%3A5%20-%20%22GET%20/y%22%20200%20%C3%A9 "
            "HTTP/1.1\" 404");

  Request r;
  ASSERT_TRUE(parse_target("/api/norvu/sb/rest%2Fv1?select=*&name=a+b&x=%C3%A9&flag", r));
  EXPECT_EQ(r.path, "/api/norvu/sb/rest/v1");
  EXPECT_EQ(r.raw_path, "/api/norvu/sb/rest%2Fv1");
  EXPECT_EQ(r.query_string, "select=*&name=a+b&x=%C3%A9&flag");
  EXPECT_EQ(r.query.get("name"), "a b");
  EXPECT_EQ(r.query.get("x"), "\xc3\xa9");
  EXPECT_EQ(r.query.get("flag"), "");
  EXPECT_FALSE(r.query.get("nothing"));
  // Decoded bytes that are not UTF-8 become U+FFFD, in the path and in the query.
  Request odd;
  ASSERT_TRUE(parse_target("/a%FF?caller=%C3%28x&%FE=1&ok=%E2%82%AC", odd));
  EXPECT_EQ(odd.path, "/a\xef\xbf\xbd");
  EXPECT_EQ(odd.query.get("caller"), "\xef\xbf\xbd(x");
  EXPECT_EQ(odd.query.get("\xef\xbf\xbd"), "1");
  EXPECT_EQ(odd.query.get("ok"), "\xe2\x82\xac");
  Request bad;
  EXPECT_FALSE(parse_target("http://host/x", bad));
  EXPECT_FALSE(parse_target("/a%zz", bad));
}

TEST(Validation, QueryAndBody) {
  auto r = request("GET", "/x?limit=abc&flag=maybe&n=5&b=yes");
  Validator v;
  EXPECT_FALSE(v.query_int(r, "limit"));
  EXPECT_FALSE(v.query_bool(r, "flag"));
  EXPECT_EQ(v.query_int(r, "n"), 5);
  EXPECT_EQ(v.query_bool(r, "b"), true);
  EXPECT_FALSE(v.query_text(r, "team_id", true));
  ASSERT_EQ(v.errors().size(), 3u);
  auto res = v.response();
  EXPECT_EQ(res.status, Status::unprocessable_entity);
  EXPECT_EQ(
      res.body,
      R"({"detail":[{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
      R"({"type":"bool_parsing","loc":["query","flag"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"},)"
      R"({"type":"missing","loc":["query","team_id"],"msg":"Field required","input":null}]})");

  Request body = request("POST", "/x");
  body.raw.body() = R"({"a": 1} trailing)";
  Validator v2;
  EXPECT_FALSE(v2.body_object(body));
  ASSERT_EQ(v2.errors().size(), 1u);
  EXPECT_EQ(v2.errors()[0].as_object().at("type"), "json_invalid");

  body.raw.body() = R"({"s": "x", "b": true, "i": 3, "n": null})";
  Validator v3;
  auto o = v3.body_object(body);
  ASSERT_TRUE(o);
  EXPECT_EQ(v3.field_text(*o, "s"), "x");
  EXPECT_EQ(v3.field_bool(*o, "b"), true);
  EXPECT_EQ(v3.field_int(*o, "i"), 3);
  EXPECT_FALSE(v3.field_text(*o, "n"));
  EXPECT_TRUE(v3.ok());
  EXPECT_FALSE(v3.field_int(*o, "s"));
  EXPECT_FALSE(v3.field_text(*o, "missing", true));
  EXPECT_EQ(v3.errors().size(), 2u);
}

TEST(Responses, Shapes) {
  EXPECT_EQ(Response::error(Status::bad_gateway, "upstream \"x\"").body,
            R"({"detail":"upstream \"x\""})");
  auto r = Response::redirect("http://127.0.0.1/x");
  EXPECT_EQ(r.status, Status::temporary_redirect);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "http://127.0.0.1/x");
  EXPECT_EQ(Response::html("<p>").content_type, "text/html; charset=utf-8");
}

TEST(Responses, NumbersWithoutAJsonFormAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  json::value v = {{"a", inf}, {"b", json::array{1.5, -inf, std::nan("")}}, {"c", {{"d", -inf}}}, {"e", 2}};
  EXPECT_EQ(Response::json(v).body, R"({"a":null,"b":[1.5E0,null,null],"c":{"d":null},"e":2})");
  EXPECT_EQ(zeph::json_ascii(v), R"({"a":null,"b":[1.5E0,null,null],"c":{"d":null},"e":2})");
  // The value itself is left alone.
  EXPECT_EQ(v.at("a").as_double(), inf);
}

TEST(Helpers, Pages) {
  EXPECT_EQ(routers::html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#x27;s&lt;/a&gt;");
  auto page = routers::html_page("", "<h1>x</h1>", "", ".err { color: #ef4444; }\n");
  EXPECT_EQ(page.find("<title>"), std::string::npos);
  EXPECT_NE(page.find("#09090b"), std::string::npos);
  EXPECT_NE(page.find(".err { color: #ef4444; }"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(Helpers, ModuleNames) {
  EXPECT_EQ(module_from_path("/work/x/backend/src/zeph/routers/settings.cpp"),
            "zeph.routers.settings");
  EXPECT_EQ(module_from_path("backend/src/main.cpp"), "main");
  EXPECT_EQ(module_from_path("src/zeph/auth/client.cpp"), "zeph.auth.client");
  EXPECT_EQ(module_from_path("/elsewhere/file.h"), "file");
  EXPECT_EQ(module_from_path("backend/src/zeph/base/crash.cpp"), "zeph.crash");
  EXPECT_EQ(module_from_path("backend/src/zeph/auth/norvu_auth_oauth.cpp"), "zeph.auth.norvu_auth_client");
  EXPECT_EQ(module_from_path("backend/src/zeph/auth/norvu_auth_client.cpp"), "zeph.auth.norvu_auth_client");
  EXPECT_EQ(module_from_path("backend/src/zeph/store/settings.cpp"), "zeph.settings");
}

TEST(Helpers, LogSafe) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text, caf\xc3\xa9 \xe2\x82\xac", "plain text, caf\xc3\xa9 \xe2\x82\xac"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"nel\xc2\x85 and \xc2\x9f, not \xc2\xa0", "nel\\u0085 and \\u009f, not \xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 dash\xe2\x80\x94", "ls\\u2028ps\\u2029 dash\xe2\x80\x94"},
      {"backslash \\n stays", "backslash \\n stays"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(zeph::log_safe(c.in), c.out);
  }
}

TEST(Helpers, ValidUtf8) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  std::vector<Case> cases = {
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x9e",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x9e"},
      {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"lead byte at the end", "a\xe2\x82", "a" + r + r},
      {"overlong form", "\xc0\xaf", r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"0xFF", "\xff", r},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zeph::valid_utf8(c.in), c.out);
  }
}

TEST(Helpers, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(Helpers, EnrichedPath) {
  norvu::test::TempDir tmp;
  auto home = tmp / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_directories(tmp / "nvm" / "alias");
  fs::create_directories(tmp / "nvm" / "versions" / "node" / "v20.1.0" / "bin");
  norvu::test::write_file(tmp / "nvm" / "alias" / "default", " 20.1.0\n");
  auto local_bin = (home / ".local" / "bin").string();
  auto node_bin = (tmp / "nvm" / "versions" / "node" / "v20.1.0" / "bin").string();

  auto p = enriched_path("/usr/bin:/usr/local/bin", home.string(), (tmp / "nvm").string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rfind(node_bin + ":", 0), 0u) << *p;
  EXPECT_NE(p->find(local_bin), std::string::npos);
  EXPECT_EQ(p->substr(p->size() - std::string(":/usr/bin:/usr/local/bin").size()),
            ":/usr/bin:/usr/local/bin");
  // /usr/local/bin was there already: it is not added again.
  EXPECT_EQ(p->find("/usr/local/bin:"), std::string::npos) << *p;

  // Nothing to add: PATH unchanged.
  std::string all = node_bin + ":" + local_bin;
  for (const char* d : {"/usr/local/bin", "/usr/local/sbin", "/snap/bin"})
    all += std::string(":") + d;
  EXPECT_FALSE(enriched_path(all, home.string(), (tmp / "nvm").string()));
  // A broken manager folder is ignored.
  EXPECT_TRUE(enriched_path("/usr/bin", home.string(), (tmp / "missing").string()));
}

}  // namespace
}  // namespace zeph::http
