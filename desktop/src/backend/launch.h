// Backend launch: starting the backend service as a supervised child process, the backend
// token, the start-up log and the child's environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvu::backend {

// The started child. The caller owns it; dropping it neither waits for nor ends the child,
// which keeps running in its process group.
struct StartedChild {
  std::uint32_t pid = 0;
};

// Starts the backend; nothing when it could not be started (the reason is in the start-up log).
std::optional<StartedChild> start_backend(std::uint16_t port,
                                          std::optional<std::filesystem::path> resource_dir,
                                          std::optional<std::filesystem::path> app_data_dir);

// The thread that set-up starts once: start_backend, record the pid, wait_for_backend.
void backend_start_thread(std::uint16_t port, std::optional<std::filesystem::path> resource_dir,
                          std::optional<std::filesystem::path> app_data_dir);

// The backend token: made on first use, the same text for the rest of the run.
std::string get_backend_token();

// The process-wide backend port.
std::uint16_t backend_port();

// "[secs] LEVEL message\n" appended to the start-up log and copied to standard error.
// level is "INFO" or "ERROR".
void startup_log_line(const std::filesystem::path& log_path, std::string_view message,
                      std::string_view level);

}  // namespace norvu::backend

// Helpers of the launch, shared with the health component and the tests.
namespace norvu::backend {

// 64 lowercase hex digits from two version-4 UUIDs made of the given 32 random bytes.
std::string backend_token_from_bytes(const unsigned char (&random)[32]);

// The names of a folder's entries in quoted form, in enumeration order, at most limit of them;
// nothing when the folder cannot be listed. An entry that cannot be read is skipped.
std::optional<std::vector<std::string>> list_dir_names(const std::filesystem::path& folder,
                                                       std::optional<std::size_t> limit);

// One step of reading a folder: the next entry's name, an entry that could not be read, or the
// end of the listing.
struct DirRead {
  enum class Kind { kName, kUnreadable, kEnd };
  Kind kind = Kind::kEnd;
  std::filesystem::path name;
};
// After this many unreadable entries in a row a listing is taken as ended: a folder that fails
// every read would otherwise be read for ever.
inline constexpr int kMaxUnreadableInARow = 16;
// The quoted names of the entries `next` reads, in order, at most limit of them; unreadable
// entries are skipped.
std::vector<std::string> collect_dir_names(const std::function<DirRead()>& next,
                                           std::optional<std::size_t> limit);

// Copies a folder tree, replacing files; the first error met.
std::error_code copy_dir_all(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

// Seeds A/data from R/data on first launch (without the local database file).
void seed_data_dir(const std::filesystem::path& resource_dir,
                   const std::filesystem::path& app_data_dir);

// Records the child's process group as the kill-on-close job (the first child's group stays
// the job while it lives; later children join it).
void assign_backend_job(std::uint32_t pid);

// Thread body: copies the pipe's lines to standard error and the start-up log as
// "[Backend {label}] {line}"; closes fd at the end.
void backend_output_reader(std::filesystem::path log_path, std::string label, int fd);

}  // namespace norvu::backend
