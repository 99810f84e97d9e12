// The monotonic millisecond clock and the sleep that the capture threads use, behind one small
// interface so that their timing rules (stall checks, back-off, attempt windows) run against a
// fake clock in tests. The real clock counts from a process-wide instant fixed at first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/log.h"

namespace norvu::recap {

class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  // Whole milliseconds since the clock's fixed start instant; never goes backwards.
  virtual std::uint64_t now_ms() = 0;
  virtual void sleep_ms(std::uint64_t ms) = 0;
};

// The process-wide steady clock. Safe to use from any thread.
CaptureClock& system_capture_clock();

// `monotonic_ms` of the real clock.
std::uint64_t monotonic_ms();

// Takes one diagnostic line (no trailing newline): core::eprintln, or a collector in tests.
using CaptureLog = std::function<void(const std::string& line)>;

// Runs a capture thread's body; an exception that escapes it ends the thread with a line
// "{prefix} thread ended abnormally: {what}" instead of ending the program.
void run_capture_thread(const CaptureLog& log, const std::string& prefix, const std::function<void()>& body);

// Sleeps until `duration_ms` has passed (true) or a stop is found requested (false),
// in slices of at most `slice_ms`. The deadline is checked before the flag.
bool sleep_while_running(CaptureClock& clock, std::uint64_t duration_ms,
                         const std::stop_token& stop, std::uint64_t slice_ms);

// The real clock, in 500 ms slices.
bool sleep_while_running(std::chrono::milliseconds duration, const std::stop_token& stop);

// The back-off wait before the n-th consecutive attempt (n >= 1): 500, 1000, 2000, 4000, then
// 8000 ms.
std::uint64_t backoff_ms(std::uint32_t backoff_step);

// Saturating increment of a 32-bit counter.
inline std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace norvu::recap
