// Crash handling of the service process:
// - the fault log "logs/faulthandler.log" under NORVU_PHONE_DATA_PATH (the working folder
//   when unset): on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the stack of
//   every thread of the process is appended to it, then the signal takes its usual course;
// - SIGTERM and SIGINT: the critical line "Received signal {n} ({NAME}) — exiting", the log
//   drained, exit status 128 + n;
// - a failure that nothing catches (std::terminate): the critical line "Unhandled exception
//   — {Type}: {message}", then its trace on standard error, exit status 1.
#pragma once

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>

namespace zeph {

// Opens the fault log and installs the fatal-signal handlers; any failure is ignored (the
// service goes on without a fault log). Returns the log's path when it was opened.
std::optional<std::filesystem::path> install_fault_log();

// SIGTERM/SIGINT handling on the loop, and the std::terminate handler.
void install_crash_handlers(boost::asio::io_context& ioc);

// The "— exiting" path of a signal (also used by tests through the real process).
[[noreturn]] void exit_on_signal(int signo);

}  // namespace zeph
