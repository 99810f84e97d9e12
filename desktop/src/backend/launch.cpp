#include "backend/launch.h"

#include <dirent.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/state.h"
#include "backend/child_env.h"
#include "core/log.h"
#include "backend/env_file.h"
#include "backend/health.h"
#include "backend/startup_log.h"
#include "platform/paths.h"
#include "platform/process_group.h"

#ifndef NORVU_DEV_BACKEND_EXE
#define NORVU_DEV_BACKEND_EXE ""
#endif

namespace norvu::backend {

namespace fs = std::filesystem;
using core::eprintln;

namespace {

// The backend folder inside the resource directory, as packaged.
constexpr std::string_view kBackendFolder = "backend";
constexpr std::string_view kLocalDatabase = "norvu_phone.db";

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

void fill_random(unsigned char* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::eprintln(std::string("[NorvuPhone] secure random source failed: ") + std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void start_reader(const fs::path& log, const char* label, int fd) {
  if (fd < 0) return;
  try {
    std::thread(backend_output_reader, log, std::string(label), fd).detach();
  } catch (const std::system_error& e) {
    eprintln(std::string("[NorvuPhone] Failed to start backend output reader: ") + e.what());
    ::close(fd);
  }
}

void diagnostics(const fs::path& r, const fs::path& log) {
  const fs::path folder = r / kBackendFolder;
  const std::string name(kBackendFolder);
  if (!platform::path_exists(folder)) {
    startup_log_line(log, name + "/ dir does NOT exist at " + quoted(folder), "ERROR");
  } else {
    if (auto names = list_dir_names(folder, std::nullopt))
      startup_log_line(log, name + "/ contents: [" + join(*names) + "]", "INFO");
    std::error_code ec;
    if (fs::is_directory(folder / "main", ec)) {
      if (auto names = list_dir_names(folder / "main", 20))
        startup_log_line(log, name + "/main/ contents (first 20): [" + join(*names) + "]", "INFO");
    }
  }
  if (auto names = list_dir_names(r, std::nullopt))
    startup_log_line(log, "Resource dir contents: [" + join(*names) + "]", "INFO");
}

std::optional<fs::path> dev_backend_source() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  if (platform::path_exists(cwd / kBackendFolder)) return cwd / kBackendFolder;
  if (cwd.has_parent_path() && cwd.parent_path() != cwd && platform::path_exists(cwd.parent_path() / kBackendFolder))
    return cwd.parent_path() / kBackendFolder;
  eprintln("[NorvuPhone] Backend directory not found from " + quoted(cwd));
  return std::nullopt;
}

std::optional<StartedChild> start_dev_backend(std::uint16_t port) {
  auto source = dev_backend_source();
  if (!source) return std::nullopt;
  eprintln("[NorvuPhone] Starting dev backend on port " + std::to_string(port) + " from " +
           quoted(*source));
  std::string token = get_backend_token();
  platform::SpawnSpec spec;
  spec.program = NORVU_DEV_BACKEND_EXE;
  spec.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
  spec.cwd = source->string();
  spec.env = platform::environment_with(
      backend_child_vars(port, token, std::nullopt, std::nullopt, std::nullopt));
  if (auto job = supervision_state().backend_job.get()) spec.join_group = job->process_group;
  auto child = platform::spawn_in_group(spec);
  if (!child) {
    eprintln("[NorvuPhone] Failed to spawn backend: " + child.error());
    return std::nullopt;
  }
  auto pid = static_cast<std::uint32_t>(child->pid);
  eprintln("[NorvuPhone] Backend process started (PID: " + std::to_string(pid) + ")");
  assign_backend_job(pid);
  return StartedChild{pid};
}

}  // namespace

std::string backend_token_from_bytes(const unsigned char (&random)[32]) {
  unsigned char b[32];
  std::memcpy(b, random, sizeof b);
  for (int uuid = 0; uuid < 2; ++uuid) {
    unsigned char* u = b + 16 * uuid;
    u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char c : b) {
    token += kHex[c >> 4];
    token += kHex[c & 0xf];
  }
  return token;
}

std::string get_backend_token() {
  return supervision_state().backend_token.with([](std::optional<std::string>& token) {
    if (!token) {
      unsigned char random[32];
      fill_random(random, sizeof random);
      token = backend_token_from_bytes(random);
    }
    return *token;
  });
}

std::uint16_t backend_port() { return supervision_state().backend_port.get(); }

std::vector<std::string> collect_dir_names(const std::function<DirRead()>& next,
                                           std::optional<std::size_t> limit) {
  std::vector<std::string> names;
  int unreadable = 0;  // in a row
  while (!limit || names.size() < *limit) {
    DirRead read = next();
    if (read.kind == DirRead::Kind::kEnd) break;
    if (read.kind == DirRead::Kind::kUnreadable) {
      if (++unreadable >= kMaxUnreadableInARow) break;
      continue;
    }
    unreadable = 0;
    names.push_back(quoted(read.name));
  }
  return names;
}

std::optional<std::vector<std::string>> list_dir_names(const fs::path& folder,
                                                       std::optional<std::size_t> limit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  auto names = collect_dir_names(
      [dir]() -> DirRead {
        for (;;) {
          errno = 0;
          const dirent* entry = ::readdir(dir);
          if (!entry) return {errno ? DirRead::Kind::kUnreadable : DirRead::Kind::kEnd, {}};
          const std::string_view name(entry->d_name);
          if (name != "." && name != "..") return {DirRead::Kind::kName, fs::path(name)};
        }
      },
      limit);
  ::closedir(dir);
  return names;
}

std::error_code copy_dir_all(const fs::path& source, const fs::path& destination) {
  std::error_code ec = platform::create_private_directories(destination);
  if (ec) return ec;
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    fs::path target = destination / it->path().filename();
    bool is_dir = it->is_directory(ec);  // follows links
    if (ec) return ec;
    if (is_dir) {
      if (auto sub = copy_dir_all(it->path(), target)) return sub;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
  }
  if (ec) return ec;
  return {};
}

void seed_data_dir(const fs::path& r, const fs::path& a) {
  const fs::path d = a / kDataFolderName;
  if (platform::path_exists(d)) return;
  std::error_code ec;
  if (platform::path_exists(r / kDataFolderName)) {
    (void)copy_dir_all(r / kDataFolderName, d);
    if (platform::path_exists(d / kLocalDatabase)) fs::remove(d / kLocalDatabase, ec);
  } else {
    (void)platform::create_private_directories(d);
  }
}

void assign_backend_job(std::uint32_t pid) {
  auto& slot = supervision_state().backend_job;
  auto lock = slot.lock();
  auto& job = slot.unsafe_value();
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) {
    eprintln("[NorvuPhone] OpenProcess(" + std::to_string(pid) + ") failed \u2014 can't assign to job");
    return;
  }
  if (!job || job->process_group != group) {
    // The stored group has no process left (a live one would have been joined at spawn).
    job = BackendJob{group};
  }
  eprintln("[NorvuPhone] Backend PID " + std::to_string(pid) + " assigned to Job Object");
}

void backend_output_reader(fs::path log_path, std::string label, int fd) {
  const std::string prefix = "[Backend " + label + "] ";
  auto emit = [&](std::string_view line) {
    std::string text = prefix;
    text += line;
    eprintln(text);
    append_to_file(log_path, text + "\n");
  };
  // ended_by_lf: a carriage return just before the line feed goes with it; a last line
  // without a line feed keeps its bytes as they are.
  auto take_line = [&](std::string line, bool ended_by_lf) {
    if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return;  // dropped; reading goes on
    emit(line);
  };
  char buf[8192];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    std::size_t start = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + start, static_cast<std::size_t>(i) - start);
      take_line(std::move(pending), true);
      pending.clear();
      start = static_cast<std::size_t>(i) + 1;
    }
    pending.append(buf + start, static_cast<std::size_t>(n) - start);
  }
  if (!pending.empty()) take_line(std::move(pending), false);
  ::close(fd);
  emit("*** pipe closed \u2014 backend process has exited ***");
}

std::optional<StartedChild> start_backend(std::uint16_t port, std::optional<fs::path> r,
                                          std::optional<fs::path> a) {
  if (!r || !a) return start_dev_backend(port);
  std::error_code ec;
  (void)platform::create_private_directories(*a);
  rotate_startup_log(*a);
  const fs::path log = *a / kStartupLogName;
  startup_log_line(log, "Norvu Phone starting \u2014 resource_dir=" + quoted(*r), "INFO");
  startup_log_line(log, "app_data_dir=" + quoted(*a), "INFO");
  startup_log_line(log, "port=" + std::to_string(port), "INFO");

  const fs::path folder = *r / kBackendFolder;
  const fs::path onedir = folder / "main" / "main";
  const fs::path onefile = folder / "main";
  std::optional<fs::path> exe;
  bool onedir_exists = platform::path_exists(onedir);
  startup_log_line(log, "Checking onedir: " + quoted(onedir) + " exists=" +
                            (onedir_exists ? "true" : "false"), "INFO");
  if (onedir_exists) {
    exe = onedir;
  } else {
    // The onefile executable shares its name with the onedir folder: a folder is not it.
    bool onefile_exists = platform::path_exists(onefile) && !fs::is_directory(onefile, ec);
    startup_log_line(log, "Checking onefile: " + quoted(onefile) + " exists=" +
                              (onefile_exists ? "true" : "false"), "INFO");
    if (onefile_exists) exe = onefile;
  }
  if (!exe) {
    diagnostics(*r, log);
    startup_log_line(log, "No backend binary found in resources \u2014 falling back to dev mode.",
                     "ERROR");
    return start_dev_backend(port);
  }
  startup_log_line(log, "Found backend binary: " + quoted(*exe), "INFO");

  auto env_file = sync_user_env_file(*r, *a, log);
  seed_data_dir(*r, *a);
  const fs::path data_dir = *a / "data";
  startup_log_line(log, "Data dir: " + quoted(data_dir), "INFO");
  std::string token = get_backend_token();

  platform::SpawnSpec spec;
  spec.program = exe->string();
  spec.cwd = exe->has_parent_path() ? exe->parent_path().string() : r->string();
  spec.pipe_output = true;
  if (env_file) startup_log_line(log, "NORVU_PHONE_ENV_FILE=" + quoted(*env_file), "INFO");
  spec.env = platform::environment_with(backend_child_vars(port, token, data_dir, *r, env_file));
  if (auto job = supervision_state().backend_job.get()) spec.join_group = job->process_group;

  startup_log_line(log, "Spawning backend process...", "INFO");
  auto child = platform::spawn_in_group(spec);
  if (!child) {
    startup_log_line(log, "Failed to spawn backend: " + child.error(), "ERROR");
    return std::nullopt;
  }
  auto pid = static_cast<std::uint32_t>(child->pid);
  startup_log_line(log, "Backend started (PID: " + std::to_string(pid) + ")", "INFO");
  assign_backend_job(pid);
  start_reader(log, "stdout", child->stdout_fd);
  start_reader(log, "stderr", child->stderr_fd);
  return StartedChild{pid};
}

void backend_start_thread(std::uint16_t port, std::optional<fs::path> r,
                          std::optional<fs::path> a) {
  auto child = start_backend(port, std::move(r), std::move(a));
  if (!child) {
    eprintln("[NorvuPhone] WARNING: Backend failed to start!");
  } else {
    supervision_state().backend_pid.set(child->pid);
  }
  (void)wait_for_backend(port);
}

}  // namespace norvu::backend
