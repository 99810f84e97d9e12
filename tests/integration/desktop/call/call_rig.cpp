#include "integration/desktop/call/call_rig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include "integration/desktop/shell/backend_child.h"
#include "support/page_harness.h"

namespace norvu::test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::map<std::string, std::string> call_hosted_tables() {
  const std::string team(kCallTeam), user(kCallUser);
  return {{"anon_key", "anon"},
          {"rest_accounts",
           R"([{"id":"acc-personal","name":"Agent Smith","email":"agent@example.test","picture_url":null,)"
           R"("slug":null,"is_personal_account":true,"primary_owner_user_id":")" + user + R"("},)"
           R"({"id":")" + team + R"(","name":"Blue Harbor Team","email":null,"picture_url":null,)"
           R"("slug":"blue","is_personal_account":false,"primary_owner_user_id":")" + user + R"("}])"},
          {"rest_accounts_memberships",
           R"([{"account_id":"acc-personal","user_id":")" + user + R"(","account_role":"owner"},)"
           R"({"account_id":")" + team + R"(","user_id":")" + user + R"(","account_role":"member"}])"},
          {"rest_app_phone_team_settings",
           R"([{"team_id":")" + team +
               R"(","vocabulary":[{"term":"Blue Harbor Logistics","sounds_like":["blue harbor"]}]}])"}};
}

Budget::Budget(std::chrono::seconds total) : end_(std::chrono::steady_clock::now() + total) {}

std::chrono::milliseconds Budget::left(std::chrono::milliseconds most) const {
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return std::max(0ms, std::min(most, rest));
}

double rms_between(const std::vector<std::int16_t>& samples, double from, double to) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from) * 48000);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to) * 48000));
  if (a >= b) return -1;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(b - a));
}

double expect_whole_recording(const fs::path& wav, double duration_s, double held_back_s) {
  std::error_code ec;
  const auto size = fs::file_size(wav, ec);
  EXPECT_FALSE(ec) << wav << ": " << ec.message();
  if (ec || size < 44) {
    ADD_FAILURE() << wav << " has no header";
    return 0;
  }
  std::vector<unsigned char> head(44);
  std::ifstream(wav, std::ios::binary).read(reinterpret_cast<char*>(head.data()), 44);
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t(head[at]) | std::uint32_t(head[at + 1]) << 8 | std::uint32_t(head[at + 2]) << 16 |
           std::uint32_t(head[at + 3]) << 24;
  };
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), size - 8) << "the RIFF size field";
  EXPECT_EQ(le32(40), size - 44) << "the data size field";
  EXPECT_EQ(le32(24), 48000u);
  const double seconds = double(size - 44) / (2 * 48000);
  EXPECT_GT(seconds, duration_s - held_back_s - 1.0)
      << "duration_ms " << duration_s * 1000 << ", held back " << held_back_s << " s";
  EXPECT_LT(seconds, duration_s + 2.0) << "duration_ms " << duration_s * 1000;
  return seconds;
}

long long mixer_final_count(const std::string& logs, const std::string& name) {
  const auto line = logs.rfind("[recap mixer] final: ");
  if (line == std::string::npos) return -1;
  const auto end = logs.find('\n', line);
  const std::string text = logs.substr(line, end == std::string::npos ? std::string::npos : end - line);
  const auto at = text.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size() + 2));
}

std::size_t frame_count(const json::value& seen) { return seen.at("frames").as_array().size(); }

std::string finals(const json::value& seen, const std::string& source, std::size_t from) {
  std::string out;
  const auto& frames = seen.at("frames").as_array();
  for (std::size_t i = from; i < frames.size(); ++i) {
    const auto& f = frames[i].at("frame");
    if (f.at("type") == "transcription_update" && f.at("source") == source.c_str() &&
        f.at("is_final").as_bool() && !f.at("text").as_string().empty())
      out += std::string(f.at("text").as_string()) + "|";
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

void expect_no_sanitizer_findings(const std::string& logs) {
  for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
    EXPECT_EQ(logs.find(finding), std::string::npos) << finding;
}

namespace {

std::string query_value(const std::string& url, const std::string& key) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  auto it = u->params().find(key);
  return it == u->params().end() ? std::string() : std::string((*it).value);
}

}  // namespace

CallRig::CallRig(CallRigOptions options) : options_(std::move(options)), budget_(options_.budget) {}

CallRig::~CallRig() {
  if (::testing::Test::HasFailure()) {
    std::cout << "--- program:\n" << logs();
    if (tuvren_ && tuvren_->ok())
      std::cout << "\n--- dictation connections:\n" << http_get(tuvren_->port(), "/__dictation").body;
    if (page_) std::cout << "\n--- page server:\n" << page_->out();
    std::cout << "\n--- fakes:\n";
    for (auto* fake : {tuvren_.get(), hosted_.get(), web_.get()})
      if (fake) std::cout << fake->logs();
    std::cout << "\n";
  }
  program_.reset();
  kill_backend_left_behind();
}

// Only that process: the pid must still run the backend's executable.
void CallRig::kill_backend_left_behind() {
  auto pid = backend_pid();
  if (!pid) return;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  if (!ec && fs::equivalent(exe, NORVU_BACKEND_EXE, ec)) ::kill(*pid, SIGKILL);
}

void CallRig::start() {
  ports_ = std::make_unique<FixedPortsLock>(std::vector<std::uint16_t>{kCallBackendPort, kCallDevPort},
                                            std::chrono::seconds(150));
  ASSERT_TRUE(ports_->ok()) << ports_->error();
  // The time spent waiting for another run's call is not this call's.
  budget_ = Budget(options_.budget);

  sound_ = std::make_unique<PulseRig>();
  ASSERT_TRUE(sound_->ok()) << sound_->error();
  display_ = std::make_unique<DisplayRig>();
  ASSERT_TRUE(display_->ok()) << display_->error();
  web_ = std::make_unique<FakeService>("norvu_web");
  // The hosted project on another loopback address: not a local project.
  hosted_ = std::make_unique<FakeService>("supabase_rest", options_.hosted_tables, nullptr, "127.0.0.2");
  tuvren_ = std::make_unique<FakeService>("tuvren_api");
  ASSERT_TRUE(web_->ok()) << web_->logs();
  ASSERT_TRUE(hosted_->ok()) << hosted_->logs();
  ASSERT_TRUE(tuvren_->ok()) << tuvren_->logs();

  ChildOptions page_opts;
  const std::string here = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/call";
  page_opts.argv = {NORVU_PYTHON, "-u", here + "/call_page_server.py", here + "/pages/" + options_.page};
  page_ = std::make_unique<ChildProcess>(page_opts);
  ASSERT_TRUE(page_->wait_for_out("READY", left(20s))) << page_->err();

  // The program with its backend in a resource folder, its data in this rig's folders.
  const fs::path backend_exe = dir_ / "resources" / "backend" / "main" / "main";
  fs::create_directories(backend_exe.parent_path());
  fs::create_symlink(NORVU_BACKEND_EXE, backend_exe);
  for (const char* sub : {"home", "data", "config", "run", "appdata"}) fs::create_directories(dir_ / sub);
  ChildOptions o;
  o.argv = options_.program_prefix;
  o.argv.push_back(NORVU_DESKTOP_EXE);
  o.env = display_->env();
  for (const auto& [k, v] : sound_->env()) o.env[k] = v;
  o.env["HOME"] = (dir_ / "home").string();
  o.env["XDG_DATA_HOME"] = (dir_ / "data").string();
  o.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  o.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  o.env["APPDATA"] = (dir_ / "appdata").string();
  o.env["NORVU_PHONE_RESOURCE_DIR"] = (dir_ / "resources").string();
  o.env["NORVU_CLIENT_ID"] = "norvu-phone-desktop";
  o.env["NORVU_OAUTH_URL"] = web_->base_url() + "/";
  o.env["NORVU_SUPABASE_URL"] = hosted_->base_url();
  o.env["NORVU_SUPABASE_ANON_KEY"] = "anon";
  o.env["NORVU_BACKEND_URL"] = tuvren_->base_url() + "/";
  for (const auto& [k, v] : options_.program_env) o.env[k] = v;
  o.cwd = dir_.path().string();  // no backend folder here: only the resource folder's
  program_ = std::make_unique<ChildProcess>(o);
  ASSERT_TRUE(wait_for_port(kCallBackendPort, left(60s))) << "the backend did not come up";
}

void CallRig::sign_in() {
  const auto authorize = http_get(kCallBackendPort, "/api/norvu/authorize", {{"accept", "application/json"}});
  ASSERT_EQ(authorize.status, 200) << authorize.body;
  const std::string state =
      query_value(std::string(json::parse(authorize.body).at("url").as_string()), "state");
  ASSERT_FALSE(state.empty()) << authorize.body;
  const auto callback =
      http_get(kCallBackendPort, "/api/norvu/callback?code=the-code&state=" + state + "&format=json");
  ASSERT_EQ(callback.status, 200) << callback.body;
  ASSERT_EQ(callback.body, R"({"success":true})");
}

json::value CallRig::result(const std::string& name, std::chrono::milliseconds most) {
  const std::string prefix = "RESULT " + name + " ";
  if (!page_->wait_for_out(prefix, left(most))) return nullptr;
  // A long line comes through the pipe in pieces: wait for its end.
  const bool whole = wait_until(
      [&] {
        const std::string out = page_->out();
        return out.find('\n', out.rfind(prefix)) != std::string::npos;
      },
      left(10s));
  if (!whole) return nullptr;
  return shell::test_page::page_result(page_->out(), name);
}

int CallRig::control(const json::object& word) {
  return http_request(kCallDevPort, "POST", "/control", {{"content-type", "application/json"}},
                      json::serialize(word))
      .status;
}

void CallRig::set_model_reply(const std::string& reply) {
  ASSERT_EQ(http_request(tuvren_->port(), "POST", "/__config", {{"content-type", "application/json"}},
                         json::serialize(json::object{{"reply", reply}}))
                .status,
            200);
}

void CallRig::start_capture(const std::string& meeting, std::chrono::steady_clock::time_point& began) {
  const json::value ready = result("ready", 60s);
  ASSERT_TRUE(ready.is_object()) << "the page did not load or open its hub";
  ASSERT_EQ(ready.at("ok"), json::value(true)) << json::serialize(ready);
  ASSERT_EQ(control({{"go", {{"meeting_id", meeting}, {"team_id", kCallTeam}}}}), 204);
  const json::value started = result("started", 30s);
  ASSERT_TRUE(started.is_object()) << "no answer to start_meeting_capture";
  began = std::chrono::steady_clock::now();
  ASSERT_EQ(started.at("ok"), json::value(true)) << json::serialize(started);
}

Spoken CallRig::speak(const char* sink, const char* text, std::chrono::steady_clock::time_point began) {
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  Spoken when;
  auto player = sound_->play_speech(sink, text);
  EXPECT_TRUE(player);
  if (!player) return when;
  when.from = since();
  const auto status = player->wait(left(20s));
  when.to = since();
  EXPECT_EQ(status, std::optional<int>(0)) << player->err();
  return when;
}

fs::path CallRig::app_data() const { return dir_ / "data" / "com.norvu.phone"; }

fs::path CallRig::recording(const std::string& meeting_id) const {
  return dir_ / "appdata" / "com.norvu.phone" / "recordings" / (meeting_id + ".wav");
}

std::string CallRig::logs() const {
  const fs::path log = app_data() / "backend-startup.log";
  return (program_ ? program_->err() : std::string()) + "\n--- start-up log:\n" +
         (fs::exists(log) ? read_file(log) : std::string());
}

std::optional<pid_t> CallRig::backend_pid() const { return last_backend_pid(app_data() / "backend-startup.log"); }

void CallRig::close_program() {
  auto window = display_->wait_for_window(program_->pid(), left(20s));
  ASSERT_TRUE(window);
  ASSERT_TRUE(display_->request_close(*window));
  EXPECT_EQ(program_->wait(left(30s)), std::optional<int>(0));
  const auto pid = backend_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }, left(10s))) << "the backend outlived the program";
}

}  // namespace norvu::test
