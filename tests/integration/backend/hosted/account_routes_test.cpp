// The account routes through the real backend process, against the fakes of the hosted
// project (auth and REST), the web application and the Tuvren API's files service. The
// hosted project listens on 127.0.0.2 so that it counts as a remote project; the local
// project's case uses 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/sha.h>

#include <iostream>
#include <thread>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_env.h"
#include "unit/backend/signin/signin_test_util.h"

namespace {

using namespace norvu::test;
using signin_test::configure_fake;
using signin_test::count_requests;
using signin_test::recorded;
namespace json = boost::json;

const std::string kJwt = signin_test::jwt_with(4102444800, "aal1");

json::value parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << body;
  return v;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

struct Form {
  std::string content_type;
  std::string body;
};
Form form(const std::string& file, const std::string& filename, const std::string& origin = {}) {
  const std::string b = "test-boundary-7f3a";
  std::string body;
  if (!origin.empty())
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"origin\"\r\n\r\n" + origin + "\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: text/plain\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
  return {"multipart/form-data; boundary=" + b, body};
}

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override { start_fakes("127.0.0.2"); }

  void start_fakes(const std::string& host) {
    sb_ = std::make_unique<FakeService>("supabase_rest", std::map<std::string, std::string>{{"anon_key", "anon-key"}},
                                        nullptr, host);
    web_ = std::make_unique<FakeService>("norvu_web");
    files_ = std::make_unique<FakeService>("tuvren_files");
    ASSERT_TRUE(sb_->ok()) << sb_->logs();
    ASSERT_TRUE(web_->ok()) << web_->logs();
    ASSERT_TRUE(files_->ok()) << files_->logs();
  }

  // Starts the backend signed in as user-42 (token rows of an earlier version, in plain
  // text), with the given extra rows.
  void start(std::map<std::string, std::string> rows = {}, bool signed_in = true,
             const std::string& backend_url = {}) {
    BackendProcess::Options o;
    o.env = {{"NORVU_CLIENT_ID", "norvu-phone-desktop"},
             {"NORVU_OAUTH_URL", web_->base_url()},
             {"NORVU_SUPABASE_URL", sb_->base_url() + "/"},
             {"NORVU_SUPABASE_ANON_KEY", "anon-key"},
             {"NORVU_BACKEND_URL", backend_url.empty() ? files_->base_url() + "/" : backend_url},
             {"NORVU_PHONE_LOG_LEVEL", "DEBUG"},
             {"XDG_CONFIG_HOME", config_home_.path().string()}};
    if (signed_in) {
      rows.insert({{"norvu_access_token", "oauth-access-seed"},
                   {"norvu_refresh_token", "oauth-refresh-seed"},
                   {"norvu_token_expires_at", "4102444800.0"},
                   {"norvu_user_id", "user-42"},
                   {"norvu_username", "agent"},
                   {"norvu_email", "agent@example.test"},
                   {"norvu_supabase_access_token", kJwt},
                   {"norvu_supabase_refresh_token", "sb-refresh-seed"},
                   {"norvu_supabase_expires_at", "4102444800.0"}});
    }
    data_ = std::make_unique<TempDir>("norvu-hosted-data");
    const std::filesystem::path dir = data_->path() / "data";
    if (!rows.empty()) write_rows(dir / "zeph.db", rows);
    backend_ = std::make_unique<BackendProcess>(o, &dir);
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  }

  void TearDown() override {
    if (!backend_) return;
    EXPECT_TRUE(backend_->proc().running()) << backend_->err();
    const std::string logs = backend_->out() + backend_->err();
    for (const std::string& secret : {std::string("eyJ"), std::string("oauth-access-"), std::string("sb-refresh-"),
                                      std::string("oauth-refresh-")}) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
    }
  }

  void set_rest(const std::string& config) { configure_fake(sb_->base_url(), config, "/__rest"); }
  int rest_calls(const std::string& path) { return count_requests(sb_->base_url(), path); }

  HttpResponse get(const std::string& path) { return backend_->get(path); }
  HttpResponse post(const std::string& path, const std::string& body = {}) {
    return backend_->request("POST", path, body);
  }
  HttpResponse upload(const Form& f) {
    return http_request(backend_->port(), "POST", "/api/norvu/docs/upload",
                        {{"X-Norvu-Phone-Token", backend_->token()}, {"Content-Type", f.content_type}}, f.body,
                        std::chrono::seconds(60));
  }
  // Sends only the header of a POST that announces `length` bytes; the status and body of
  // the answer ("413 {...}").
  std::string announced(const std::string& path, std::size_t length) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(backend_->port()) + "\r\nX-Norvu-Phone-Token: " +
                             backend_->token() + "\r\nContent-Type: multipart/form-data; boundary=x\r\n" +
                             "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), backend_->port()});
    boost::asio::write(socket, boost::asio::buffer(head));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);  // to the server's close
    if (answer.size() < 12) return answer;
    auto body = answer.find("\r\n\r\n");
    return answer.substr(9, 3) + " " + (body == std::string::npos ? "" : answer.substr(body + 4));
  }
  std::map<std::string, std::string> rows() { return read_rows(backend_->data_dir() / "zeph.db"); }
  bool logged(const std::string& line) {
    return backend_->proc().wait_for_err(line, std::chrono::seconds(10));
  }

  TempDir config_home_{"norvu-hosted-config"};
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<FakeService> sb_, web_, files_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(AccountRoutes, AStoredChoiceThatIsNoLongerAMembershipGivesTheFirstTeamAndStays) {
  start({{"active_org_id", "org-gone"}});
  auto res = get("/api/norvu/organisations");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"organisations":[{"id":"org-a","name":"Alpha Team","email":null,"picture_url":"https://img.example/a.png","slug":"alpha","role":"owner"},)"
            R"({"id":"org-b","name":"Beta Team","email":null,"picture_url":null,"slug":"beta","role":"member"}],)"
            R"("active_org_id":"org-a","personal_account":{"id":"acc-personal","name":"Agent Smith","email":"agent@example.test","picture_url":null},"connected":true})");
  EXPECT_EQ(rows()["active_org_id"], "org-gone");

  // Resolved once: the credits ask the function for it without looking it up again.
  signin_test::clear_recorded(sb_->base_url());
  res = get("/api/norvu/credits");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"credits":{"balance":1200,"currency":"credits","p_org_uuid":"org-a","p_user_id":"user-42"}})");
  auto calls = recorded(sb_->base_url());
  ASSERT_EQ(calls.size(), 1u) << json::serialize(calls);
  EXPECT_EQ(calls[0].at("path"), "/rest/v1/rpc/get_credits_information");
  // The JWT of the store, or the one the start-up's forced refresh brought.
  EXPECT_EQ(std::string(calls[0].at("headers").at("Authorization").as_string()).rfind("Bearer eyJ", 0), 0u);

  // The page's hosted-database access names the personal account.
  auto config = parse(get("/api/norvu/supabase-config").body);
  EXPECT_EQ(config.at("account_id"), "acc-personal");
}

TEST_F(AccountRoutes, AStoredChoiceThatIsStillAMembershipWins) {
  start({{"active_org_id", "org-b"}});
  auto org = parse(get("/api/norvu/organisation").body);
  EXPECT_EQ(json::serialize(org),
            R"({"organisation":{"id":"org-b","name":"Beta Team","slug":"beta","picture_url":null,"role":"member",)"
            R"("primary_owner_user_id":"user-7","theme":null},"connected":true})");
}

TEST_F(AccountRoutes, AUserWithoutTeamsGetsThePersonalAccount) {
  // Before the start: the start-up resolves the organisation already.
  set_rest(R"({"accounts_memberships":[{"account_id":"acc-personal","user_id":"user-42","account_role":"owner"}]})");
  start();
  auto list = parse(get("/api/norvu/organisations").body);
  EXPECT_EQ(list.at("organisations"), json::array());
  EXPECT_EQ(list.at("active_org_id"), "acc-personal");
  EXPECT_EQ(get("/api/norvu/organisation").body, R"({"organisation":null,"connected":true})");
  auto profile = get("/api/norvu/profile");
  EXPECT_EQ(profile.body, R"({"first_name":"Agent","last_name":"Smith","email":"agent@example.test","picture_url":null})");
}

TEST_F(AccountRoutes, TheProfileKeepsTheRowsEmptyTextsAndFallsBackOnlyForTheName) {
  start();
  struct Case {
    const char* name;
    json::object row;  // fields of the personal account
    const char* profile;
  };
  const Case cases[] = {
      {"an empty first name beside a last name",
       {{"first_name", ""}, {"last_name", "Smith"}, {"picture_url", ""}, {"email", "row@example.test"}},
       R"({"first_name":"","last_name":"Smith","email":"row@example.test","picture_url":""})"},
      {"an empty last name beside a first name",
       {{"first_name", "Ana"}, {"last_name", ""}, {"picture_url", nullptr}, {"email", nullptr}},
       R"({"first_name":"Ana","last_name":"","email":"agent@example.test","picture_url":null})"},
      {"both names empty: the account's name, split at its first blank",
       {{"first_name", ""}, {"last_name", ""}, {"name", "Ana Maria Lopez"}, {"email", ""}},
       R"({"first_name":"Ana","last_name":"Maria Lopez","email":"agent@example.test","picture_url":null})"},
      {"no names and an empty account name: the username, without a last name",
       {{"first_name", nullptr}, {"last_name", ""}, {"name", ""}, {"picture_url", "https://img.example/p.png"}},
       R"({"first_name":"agent","last_name":null,"email":"agent@example.test","picture_url":"https://img.example/p.png"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object row{{"id", "acc-personal"}, {"is_personal_account", true}, {"primary_owner_user_id", "user-42"}};
    for (const auto& field : c.row) row[field.key()] = field.value();
    set_rest(json::serialize(json::object{{"accounts", json::array{row}}}));
    auto res = get("/api/norvu/profile");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.profile);
  }
}

TEST_F(AccountRoutes, SwitchingToThePersonalAccountOrAForeignOrganisation) {
  start();
  auto res = post("/api/norvu/organisations/switch", R"({"org_id":"acc-personal"})");
  EXPECT_EQ(res.body, R"({"ok":true,"active_org_id":"acc-personal"})");
  EXPECT_EQ(rows()["active_org_id"], "acc-personal");
  EXPECT_EQ(parse(get("/api/norvu/organisations").body).at("active_org_id"), "acc-personal");

  res = post("/api/norvu/organisations/switch", R"({"org_id":"org-c"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"detail":"User is not a member of org org-c"})");
  EXPECT_EQ(rows()["active_org_id"], "acc-personal");
  EXPECT_EQ(post("/api/norvu/organisations/switch", "{}").status, 422);

  res = post("/api/norvu/organisations/create", R"({"name":"Gamma Crew"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto created = parse(res.body);
  EXPECT_EQ(created.at("ok"), true);
  EXPECT_EQ(created.at("data").at("name"), "Gamma Crew");
  EXPECT_EQ(recorded(sb_->base_url()).back().at("body"), R"({"account_name":"Gamma Crew"})");
}

TEST_F(AccountRoutes, CreditsFallBackToTheWebApplicationUnwrapped) {
  start();
  set_rest(R"({"faults":{"/rest/v1/rpc/get_credits_information":{"status":500,"body":"{\"message\":\"boom\"}"}}})");
  auto res = get("/api/norvu/credits");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"credits":100})");
  EXPECT_TRUE(logged("Credits query failed, falling back to OAuth proxy: HTTP 500 from"));
  auto web_calls = recorded(web_->base_url());
  ASSERT_FALSE(web_calls.empty());
  EXPECT_EQ(web_calls.back().at("headers").at("Authorization"), "Bearer oauth-access-seed");
}

TEST_F(AccountRoutes, UploadsReachTheFilesServiceWhole) {
  start();
  std::string file(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131) >> 3);
  auto res = upload(form(file, "notes.txt"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"file_id":"file-1","filename":"notes.txt"})");
  zeph::http_client::Request req;
  req.url = files_->base_url() + "/__uploads";
  auto uploads = parse(signin_test::fetch_now(req)->body).as_array();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0].as_object();
  EXPECT_EQ(u.at("org_uuid"), "org-a");
  EXPECT_EQ(u.at("language"), "en");
  EXPECT_EQ(u.at("origin"), "chat");
  EXPECT_EQ(u.at("content_type"), "text/plain");
  EXPECT_EQ(u.at("size"), static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(u.at("sha256"), json::value(sha256_hex(file)));
  EXPECT_EQ(std::string(u.at("authorization").as_string()).rfind("Bearer eyJ", 0), 0u);

  res = upload(form("x", "a.txt", "docs"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(parse(signin_test::fetch_now(req)->body).as_array().back().at("origin"), "docs");

  // No "file" part, or no form at all.
  res = http_request(backend_->port(), "POST", "/api/norvu/docs/upload",
                     {{"X-Norvu-Phone-Token", backend_->token()}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(res.status, 422);
}

TEST_F(AccountRoutes, UploadAnswersOfTheFilesService) {
  start();
  struct Case {
    const char* name;
    const char* config;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"409 naming the file already there", R"({"upload_status":409,"upload_body":"{\"detail\":{\"file_id\":\"file-old\"}}"})",
       200, R"({"file_id":"file-old","filename":"a.txt"})"},
      {"409 without an id", R"({"upload_status":409,"upload_body":"{\"detail\":\"duplicate\"}"})", 502,
       R"({"detail":"Tuvren upload failed: HTTP 409 from )" + files_->base_url() + R"(/files/upload"})"},
      {"409 that is not JSON", R"({"upload_status":409,"upload_body":"conflict"})", 502, ""},
      {"500", R"({"upload_status":500,"upload_body":"oops"})", 502, ""},
      {"an answer without an id", R"({"upload_status":200,"upload_body":"{\"name\":\"a\"}"})", 502,
       R"({"detail":"Upload succeeded but no file_id returned"})"},
      {"a list", R"({"upload_status":200,"upload_body":"[1]"})", 502,
       R"({"detail":"Upload succeeded but no file_id returned"})"},
      {"the id under id", R"({"upload_status":200,"upload_body":"{\"id\":\"file-9\"}"})", 200,
       R"({"file_id":"file-9","filename":"a.txt"})"},
      {"not JSON", R"({"upload_status":200,"upload_body":"<html>"})", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_fake(files_->base_url(), c.config);
    auto res = upload(form("x", "a.txt"));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  EXPECT_TRUE(logged("Tuvren upload failed for a.txt: HTTP 500 from"));
  EXPECT_TRUE(logged("Upload response missing file_id: {\"name\":\"a\"}"));
}

TEST_F(AccountRoutes, UploadsLargerThanTheLimitAreRefusedBeforeTheyAreRead) {
  start();
  // Only the header is sent: the announced length alone is refused.
  EXPECT_EQ(announced("/api/norvu/docs/upload", 50 * 1024 * 1024 + 1), "413 {\"detail\":\"Request body too large\"}");
  // Other routes keep the usual limit.
  EXPECT_EQ(announced("/api/norvu/organisations/create", 2 * 1024 * 1024).substr(0, 3), "413");
  EXPECT_EQ(files_->ok() && count_requests(files_->base_url(), "/files/upload") == 0, true);
}

TEST_F(AccountRoutes, UploadWithTheFilesServiceUnreachable) {
  start({}, true, "http://127.0.0.1:" + std::to_string(free_port()) + "/");
  auto res = upload(form("x", "a.txt"));
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("Tuvren upload failed: "), std::string::npos) << res.body;
  EXPECT_TRUE(logged("Tuvren upload failed for a.txt: "));
}

TEST_F(AccountRoutes, ReprocessGoesOnAfterAFailedStatusReset) {
  start();
  auto res = post("/api/norvu/docs/file-1/reprocess");
  EXPECT_EQ(res.body, R"({"file_id":"file-1","status":"processing"})");
  auto calls = recorded(sb_->base_url());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().at("method"), "PATCH");
  EXPECT_EQ(calls.back().at("query"), "id=eq.file-1");
  EXPECT_EQ(calls.back().at("body"),
            R"({"status":{"step":"upload","status":"failed","progress":0,"message":"reprocess requested"}})");

  set_rest(R"({"faults":{"/rest/v1/app_files":{"status":500,"body":"{}"}}})");
  res = post("/api/norvu/docs/file-2/reprocess");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(logged("reprocess_doc: pre-reset failed for file-2: HTTP 500 from"));
  EXPECT_TRUE(logged("reprocess_doc: reprocess triggered for file-2"));
  EXPECT_EQ(count_requests(files_->base_url(), "/files/reprocess/file-2"), 1);

  configure_fake(files_->base_url(), R"({"reprocess_status":503,"reprocess_body":")" + std::string(300, 'z') + R"("})");
  res = post("/api/norvu/docs/file-3/reprocess");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, R"({"detail":"Tuvren reprocess failed: )" + std::string(200, 'z') + R"("})");
  EXPECT_TRUE(logged("reprocess_doc: tuvren 503 for file-3: " + std::string(200, 'z')));
}

TEST_F(AccountRoutes, OutsideTextCannotForgeLogLines) {
  start();
  // A file id from the path, in the status reset's warning and the trigger line.
  set_rest(R"({"faults":{"/rest/v1/app_files":{"status":500,"body":"{}"}}})");
  auto res = post("/api/norvu/docs/%0aFAKE%20LINE%0d%00/reprocess");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(logged("reprocess_doc: pre-reset failed for \\nFAKE LINE\\r\\x00: HTTP 500"));
  EXPECT_TRUE(logged("reprocess_doc: reprocess triggered for \\nFAKE LINE\\r\\x00\n"));
  // The files service's error text.
  configure_fake(files_->base_url(), R"({"reprocess_status":503,"reprocess_body":"oops\r\nFORGED LINE\u0000"})");
  res = post("/api/norvu/docs/file-9/reprocess");
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(logged("reprocess_doc: tuvren 503 for file-9: oops\\r\\nFORGED LINE\\x00\n"));
  // An upload's failure text.
  configure_fake(files_->base_url(), R"({"upload_status":500,"upload_body":"no\r\nFORGED LINE"})");
  EXPECT_EQ(upload(form("x", "a.txt")).status, 502);
  EXPECT_TRUE(logged("Tuvren upload failed for a.txt: "));
  const std::string err = backend_->err();
  EXPECT_EQ(err.find("\nFAKE"), std::string::npos) << err;
  EXPECT_EQ(err.find("\nFORGED"), std::string::npos) << err;
}

TEST_F(AccountRoutes, DotSegmentsAreNotFileIds) {
  start();
  const auto rest_before = recorded(sb_->base_url()).size();
  for (const char* id : {"..", "%2e%2e", "%2E.", ".", "%2e"}) {
    SCOPED_TRACE(id);
    auto res = post(std::string("/api/norvu/docs/") + id + "/reprocess");
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.body, R"({"detail":"Invalid file_id: \".\" and \"..\" are not file ids"})");
  }
  EXPECT_TRUE(recorded(files_->base_url()).empty()) << "a dot segment reached the files service";
  EXPECT_EQ(recorded(sb_->base_url()).size(), rest_before) << "a dot segment reached a row filter";
  // Ids that merely hold dots are ids.
  EXPECT_EQ(post("/api/norvu/docs/...%2e/reprocess").status, 200);
  EXPECT_EQ(count_requests(files_->base_url(), "/files/reprocess/...."), 1);
  EXPECT_EQ(post("/api/norvu/docs/a.b/reprocess").status, 200);
}

TEST_F(AccountRoutes, ALocalProjectWorksWithoutSignInWithThePublishableKey) {
  start_fakes("127.0.0.1");
  start({}, /*signed_in=*/false);
  // No team the anon role sees: the ids come from the project's chats.
  set_rest(R"({"app_chat":[{"org_uuid":"org-chat","user_id":"user-42"}],)"
           R"("accounts_memberships":[{"account_id":"acc-personal","user_id":"user-42","account_role":"owner"}]})");
  auto list = parse(get("/api/norvu/organisations").body);
  EXPECT_EQ(list.at("connected"), true);
  EXPECT_EQ(list.at("active_org_id"), "org-chat");
  EXPECT_EQ(list.at("organisations"), json::array());
  EXPECT_EQ(get("/api/norvu/profile").status, 404);  // no user: no personal account
  auto calls = recorded(sb_->base_url());
  ASSERT_FALSE(calls.empty());
  int rest = 0;
  for (auto& c : calls) {
    if (std::string(c.at("path").as_string()).rfind("/rest/v1/", 0) != 0) continue;
    ++rest;
    EXPECT_EQ(c.at("headers").as_object().if_contains("Authorization") ? *c.at("headers").as_object().if_contains("Authorization") : json::value(),
              "Bearer anon-key")
        << c.at("path");
  }
  EXPECT_GE(rest, 3);
}

TEST_F(AccountRoutes, SignedOutAgainstARemoteProjectNothingIsAvailable) {
  start({}, /*signed_in=*/false);
  EXPECT_EQ(get("/api/norvu/organisations").body,
            R"({"organisations":[],"active_org_id":null,"personal_account":null,"connected":false})");
  EXPECT_EQ(get("/api/norvu/organisation").body, R"({"organisation":null,"connected":false})");
  for (const char* path : {"/api/norvu/profile", "/api/norvu/credits"}) {
    auto res = get(path);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.body, R"({"detail":"Norvu not connected"})");
  }
  EXPECT_EQ(post("/api/norvu/organisations/switch", R"({"org_id":"x"})").status, 503);
  EXPECT_EQ(post("/api/norvu/docs/x/reprocess").status, 503);
  EXPECT_EQ(rest_calls("/rest/v1/accounts_memberships"), 0);
}

TEST_F(AccountRoutes, BadAnswersOfTheHostedProjectTakeTheFailurePaths) {
  start();
  struct Case {
    const char* name;
    const char* faults;
    std::string log_line;
  };
  const Case cases[] = {
      {"not JSON", R"({"/rest/v1/accounts_memberships":{"status":200,"body":"<html>"}})", "get_organizations failed: answer from"},
      {"an object for a list", R"({"/rest/v1/accounts_memberships":{"status":200,"body":"{\"a\":1}"}})",
       "Expected list from get_organizations but got: {\"a\":1}"},
      {"a list of texts", R"({"/rest/v1/accounts":{"status":200,"body":"[\"x\"]"}})", "get_profile: row is not an object"},
      {"a server failure", R"({"/rest/v1/accounts_memberships":{"status":500,"body":"{}"}})", "get_organizations failed: HTTP 500"},
      {"a dropped connection", R"({"/rest/v1/accounts":{"drop":true}})",
       "(" + sb_->base_url() + "/rest/v1/accounts)"},
      {"profile 404", R"({"/rest/v1/accounts":{"status":404,"body":"{}"}})", "Failed to fetch Norvu profile: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rest(std::string(R"({"faults":)") + c.faults + "}");
    for (const char* path : {"/api/norvu/organisations", "/api/norvu/organisation", "/api/norvu/profile",
                             "/api/norvu/credits"}) {
      auto res = get(path);
      EXPECT_TRUE(res.status == 200 || res.status == 404 || res.status == 502) << path << " " << res.status;
    }
    EXPECT_TRUE(logged(c.log_line)) << c.log_line;
    EXPECT_TRUE(backend_->proc().running());
  }
  set_rest(R"({"faults":{}})");
  EXPECT_EQ(parse(get("/api/norvu/organisations").body).at("connected"), true);
}

TEST_F(AccountRoutes, ARefusedJwtIsRenewedOrDropped) {
  start();
  // The JWT held is refused; the hosted auth hands out another one, which is taken.
  const std::string held(parse(get("/api/norvu/supabase-config").body).at("access_token").as_string());
  configure_fake(sb_->base_url(), R"({"exp":4102444801})");
  set_rest(R"({"reject_tokens":[")" + held + R"("]})");
  auto list = parse(get("/api/norvu/organisations").body);
  EXPECT_EQ(list.at("active_org_id"), "org-a");
  EXPECT_TRUE(logged("Supabase JWT refreshed"));

  // Every JWT refused: the hosted tokens are dropped and a forced refresh gets new ones.
  set_rest(R"({"reject_all_jwts":true})");
  auto res = get("/api/norvu/profile");
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(logged("Supabase JWT invalid after refresh attempt — clearing Supabase tokens"));
  EXPECT_TRUE(logged("Recovered Supabase JWT via token refresh: {'oauth': True, 'supabase': True}"));
  EXPECT_TRUE(logged("Failed to fetch Norvu profile: HTTP 401"));
}

TEST_F(AccountRoutes, AnOutageOfTheHostedProjectForcesOneRefreshNotOnePerRequest) {
  start();
  ASSERT_TRUE(logged("Deferred initialization complete"));
  signin_test::clear_recorded(web_->base_url());
  // The hosted project refuses every JWT, those that the web application hands out too.
  set_rest(R"({"reject_all_jwts":true})");
  const auto forced = [&] { return count_requests(web_->base_url(), "/api/oauth/refresh-zeph"); };

  // A burst as the page makes one after a start or a wake: several requests at once, each
  // refused; then more of them over the next seconds.
  const char* paths[] = {"/api/norvu/organisations", "/api/norvu/organisation", "/api/norvu/profile",
                         "/api/norvu/credits"};
  std::vector<std::thread> burst;
  std::vector<int> statuses(12, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    burst.emplace_back([&, i] { statuses[i] = get(paths[i % 4]).status; });
  for (auto& t : burst) t.join();
  for (int status : statuses) EXPECT_TRUE(status == 200 || status == 502) << status;
  const int after_burst = forced();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(get("/api/norvu/organisations").status, 200);
  }
  const int in_all = forced();
  std::cout << "[outage] forced OAuth refreshes: " << after_burst << " for a burst of " << statuses.size()
            << " requests, " << in_all << " after 3 more over 2 s\n";
  EXPECT_EQ(after_burst, 1);
  EXPECT_EQ(in_all, 1);
  EXPECT_TRUE(logged("Recovered Supabase JWT via token refresh: {'oauth': True, 'supabase': True}"));

  // The project accepts again: the JWT of that one refresh is taken at once.
  set_rest(R"({"reject_all_jwts":false})");
  EXPECT_EQ(parse(get("/api/norvu/organisations").body).at("active_org_id"), "org-a");
  EXPECT_EQ(forced(), 1);
}

}  // namespace
