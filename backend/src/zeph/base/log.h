// The service's two logs: the main log on standard error (asynchronous: a queue drained by
// a writer thread) and the access log on standard output. Everything logs through spdlog's
// macros (SPDLOG_DEBUG ... SPDLOG_CRITICAL); the line names the module (from the source
// file's path), the function and the line.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace zeph {

struct LogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  bool unbuffered = false;  // flush every line as it is written
};

// Reads NORVU_PHONE_LOG_LEVEL (DEBUG, INFO, WARNING, ERROR, CRITICAL; any letter case;
// default INFO; "WARN" and "TRACE" are taken too) and NORVU_PHONE_UNBUFFERED ("1", "true",
// "yes", "on").
LogOptions log_options_from_env();

// Installs the main logger as spdlog's default logger and the access logger. Call once,
// first thing in the process.
void init_logging(const LogOptions& options);

// Drains the queue and stops the writer thread; every line logged before is written.
void flush_and_stop_logging();

// The module name of a source file: the path below "src/" without its extension, with "/"
// turned into "." ("backend/src/zeph/routers/settings.cpp" -> "zeph.routers.settings"); the
// layer folders base/, store/ and client/ are left out ("zeph/base/crash.cpp" -> "zeph.crash").
std::string module_from_path(std::string_view file);

// A value from outside (a query value, a path, an answer's text) as it may appear inside a
// log line: control characters (C0, DEL and C1; line breaks and NUL among them) and the
// Unicode line and paragraph separators are written as escapes ("\n", "\r", "\t", "\x00",
// "\u0085", "\u2028"), so that no value ends a line or forges one.
// Everything else is unchanged.
std::string log_safe(std::string_view value);

// One access-log line on standard output (through the same queue).
void access_log(std::string_view line);

// A stack trace of the calling thread, one frame a line, each line starting with "  ".
std::string current_trace(int skip = 1);

// "Type: message" helpers for exceptions.
std::string exception_type_name(const std::exception& e);
std::string describe_exception(std::exception_ptr e);  // "Type: message"

}  // namespace zeph
