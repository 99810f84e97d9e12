// The page's own hosted-database client library (@supabase/supabase-js, pinned by
// tests/js/package-lock.json) through the real backend's proxy, against the fake project:
// a select with filters, an insert and a realtime broadcast between two clients.
//
// The library is installed with `npm ci` into the build tree the first time (and again when
// the lock file changes); that needs node and npm and the npm registry.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>

#include "integration/backend/frame/backend_process.h"
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/test_env.h"

namespace {

using namespace norvu::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// Runs a command to its end (bounded); its exit status and output.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran run_command(std::vector<std::string> argv, const std::string& cwd, std::chrono::seconds limit,
                std::map<std::string, std::optional<std::string>> env = {}) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.env = std::move(env);
  ChildProcess child(o);
  Ran r;
  auto status = child.wait(limit);
  if (!status) child.kill_group();
  r.status = status.value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

std::string which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / program;
    if (fs::exists(p)) return p.string();
  }
  return {};
}

// The JavaScript folder in the build tree with its packages installed; empty on failure
// (with the reason in `why`).
std::string installed_js(std::string& why) {
  const fs::path source = fs::path(NORVU_SOURCE_DIR) / "tests" / "js";
  const fs::path dir = fs::path(NORVU_BINARY_DIR) / "tests" / "js";
  fs::create_directories(dir);
  for (const char* f : {"package.json", "package-lock.json", "supabase_proxy_client.mjs"})
    fs::copy_file(source / f, dir / f, fs::copy_options::overwrite_existing);
  const std::string lock = read_file(dir / "package-lock.json");
  const fs::path stamp = dir / "node_modules" / ".installed-lock";
  if (fs::exists(stamp) && read_file(stamp) == lock) return dir.string();

  const std::string npm = which("npm");
  if (npm.empty()) {
    why = "npm is not installed (tools/packages.txt: nodejs, npm)";
    return {};
  }
  auto ran = run_command({npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"}, dir.string(), 240s);
  if (ran.status != 0) {
    why = "npm ci failed (" + std::to_string(ran.status) + "): " + ran.out + ran.err;
    return {};
  }
  write_file(stamp, lock);
  return dir.string();
}

TEST(SupabaseJs, SelectInsertAndRealtimeBroadcastThroughTheProxy) {
  const std::string node = which("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (tools/packages.txt: nodejs)";
  std::string why;
  const std::string dir = installed_js(why);
  ASSERT_FALSE(dir.empty()) << why;

  FakeService upstream("sb_proxy_upstream", {{"anon_key", "anon-key-for-js"}});
  ASSERT_TRUE(upstream.ok()) << upstream.logs();
  BackendProcess::Options o;
  o.env = {{"NORVU_SUPABASE_URL", upstream.base_url()}};
  BackendProcess backend(o);
  ASSERT_TRUE(backend.proc().running()) << backend.err();

  auto ran = run_command({node, "supabase_proxy_client.mjs"}, dir, 60s,
                         {{"SB_URL", "http://127.0.0.1:" + std::to_string(backend.port()) + "/api/norvu/sb"},
                          {"ANON_KEY", "anon-key-for-js"},
                          {"BACKEND_TOKEN", backend.token()}});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err << "\nbackend:\n" << backend.err();

  auto result = json::parse(ran.out).as_object();
  EXPECT_EQ(result.at("inserted").as_array().size(), 3u) << ran.out;
  EXPECT_EQ(json::serialize(result.at("selected")), R"([{"id":2,"caller":"bob","seconds":95}])");
  EXPECT_EQ(result.at("send").as_string(), "ok");
  EXPECT_EQ(json::serialize(result.at("received")), R"({"n":7,"text":"through the proxy"})");

  // What the project saw: the page's own key, never the backend token.
  auto seen = json::parse(upstream.requests_json()).as_array();
  int rest = 0;
  for (auto& r : seen) {
    auto& req = r.as_object();
    const std::string path(req.at("path").as_string());
    if (path.rfind("/rest/v1/", 0) == 0) {
      ++rest;
      EXPECT_EQ(req.at("headers").as_object().at("apikey").as_string(), "anon-key-for-js");
    }
    EXPECT_EQ(json::serialize(r).find(backend.token()), std::string::npos) << json::serialize(r);
  }
  EXPECT_EQ(rest, 2);
  auto sockets = json::parse(http_get(upstream.port(), "/__realtime").body).as_array();
  ASSERT_EQ(sockets.size(), 2u);
  for (auto& s : sockets) {
    const std::string query(s.at("query").as_string());
    EXPECT_EQ(query.find("token="), std::string::npos) << query;
    EXPECT_NE(query.find("apikey=anon-key-for-js"), std::string::npos) << query;
  }
}

}  // namespace
