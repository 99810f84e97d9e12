#include "integration/backend/frame/backend_process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace norvu::test {

std::vector<std::pair<std::string, std::string>> near_miss_tokens(const std::string& token) {
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {{"first character", token.substr(0, 1)},
          {"all but the last character", token.substr(0, token.size() - 1)},
          {"a character added", token + "x"},
          {"other letter case", upper},
          {"empty", ""}};
}

BackendProcess::BackendProcess(Options options, const std::filesystem::path* data_dir)
    : options_(std::move(options)) {
  if (data_dir) {
    data_dir_ = *data_dir;
  } else {
    temp_ = std::make_unique<TempDir>("norvu-backend");
    data_dir_ = temp_->path() / "data";
  }
  port_ = free_port();
  start();
}

namespace {

// True when the process `pid` holds the socket that listens on 127.0.0.1:port (or on any
// address), read from /proc: the listening sockets' inodes, then the process's descriptors.
bool listens_on(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

}  // namespace

bool BackendProcess::start() {
  // The port was free when it was chosen; another program may take it before the service
  // binds it. Then the service ends with "Could not serve on", and a new port is chosen.
  for (int attempt = 0;; ++attempt) {
    if (launch()) return true;
    if (!options_.wait || proc_->running() || attempt == 4) return false;
    proc_->wait_for_output_end(std::chrono::seconds(5));
    if (err().find("Could not serve on") == std::string::npos) return false;
    port_ = free_port();
  }
}

bool BackendProcess::launch() {
  if (proc_ && proc_->running()) stop(9);
  ChildOptions o;
  o.argv = options_.runner;
  for (const char* a : {NORVU_BACKEND_EXE, "--port"}) o.argv.push_back(a);
  o.argv.push_back(std::to_string(port_));
  for (auto& a : options_.args) o.argv.push_back(a);
  o.env = {{"NORVU_PHONE_DATA_PATH", data_dir_.string()},
           {"NORVU_PHONE_BACKEND_TOKEN", options_.token},
           {"NORVU_PHONE_UNBUFFERED", "1"},
           {"NORVU_PHONE_ENV_FILE", std::nullopt},
           {"NORVUTALON_ENV_FILE", std::nullopt},
           {"NORVUTALON_DATA_PATH", std::nullopt},
           {"NORVU_PHONE_EXTRA_CORS_ORIGIN", std::nullopt},
           {"NORVU_PHONE_LOG_LEVEL", "DEBUG"},
           {"DATA_DIR", std::nullopt},
           {"BACKEND_PORT", std::nullopt},
           {"BACKEND_HOST", std::nullopt},
           {"LANGUAGE", std::nullopt},
           {"THEME", std::nullopt}};
  if (options_.token.empty()) o.env["NORVU_PHONE_BACKEND_TOKEN"] = std::nullopt;
  for (auto& [k, v] : options_.env) o.env[k] = v;
  o.cwd = data_dir_.parent_path().string();
  proc_ = std::make_unique<ChildProcess>(o);
  if (!options_.wait) return true;
  // The port must be held by this process, not by whoever else may answer on it.
  const pid_t pid = proc_->pid();
  return wait_until(
             [&] { return !proc_->running() || (port_accepts(port_) && listens_on(pid, port_)); },
             std::chrono::seconds(30)) &&
         proc_->running();
}

std::optional<int> BackendProcess::stop(int sig) {
  if (!proc_) return std::nullopt;
  if (proc_->running()) proc_->signal(sig);
  return proc_->wait(std::chrono::seconds(10));
}

std::string BackendProcess::final_err() const {
  if (!proc_) return {};
  // Every byte the process wrote is in the pipe once it has ended; the reader thread has
  // them all when it reaches the stream's end.
  proc_->wait_for_output_end(std::chrono::seconds(10));
  return proc_->err();
}

HttpResponse BackendProcess::get(const std::string& target, bool with_token) {
  return request("GET", target, {}, with_token);
}

HttpResponse BackendProcess::request(const std::string& method, const std::string& target,
                                     const std::string& body, bool with_token) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (with_token) headers.emplace_back("X-Norvu-Phone-Token", options_.token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return http_request(port_, method, target, headers, body);
}

std::map<std::string, std::string> read_rows(const std::filesystem::path& db_file) {
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << db_file;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key, value FROM appsetting", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW)
      rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

void write_rows(const std::filesystem::path& db_file,
                const std::map<std::string, std::string>& rows) {
  std::filesystem::create_directories(db_file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE IF NOT EXISTS appsetting (key VARCHAR NOT NULL, value VARCHAR NOT NULL, "
          "PRIMARY KEY (key))",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (auto& [k, v] : rows) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO appsetting (key, value) VALUES (?, ?)", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

}  // namespace norvu::test
