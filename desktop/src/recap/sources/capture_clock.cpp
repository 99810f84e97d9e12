#include "recap/sources/capture_clock.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/log.h"

namespace norvu::recap {
namespace {

class SteadyCaptureClock final : public CaptureClock {
 public:
  std::uint64_t now_ms() override {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  void sleep_ms(std::uint64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

CaptureClock& system_capture_clock() {
  static SteadyCaptureClock clock;
  return clock;
}

std::uint64_t monotonic_ms() { return system_capture_clock().now_ms(); }


void run_capture_thread(const CaptureLog& log, const std::string& prefix, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log(prefix + " thread ended abnormally: " + e.what());
  } catch (...) {
    log(prefix + " thread ended abnormally");
  }
}

bool sleep_while_running(CaptureClock& clock, std::uint64_t duration_ms,
                         const std::stop_token& stop, std::uint64_t slice_ms) {
  const std::uint64_t deadline = clock.now_ms() + duration_ms;
  for (;;) {
    const std::uint64_t now = clock.now_ms();
    if (now >= deadline) return true;
    if (stop.stop_requested()) return false;
    clock.sleep_ms(std::min(deadline - now, slice_ms));
  }
}

bool sleep_while_running(std::chrono::milliseconds duration, const std::stop_token& stop) {
  return sleep_while_running(system_capture_clock(),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
                             stop, 500);
}

std::uint64_t backoff_ms(std::uint32_t backoff_step) {
  const std::uint32_t exponent = std::min<std::uint32_t>(backoff_step == 0 ? 0 : backoff_step - 1, 7);
  return std::min<std::uint64_t>(500ull << exponent, 8000);
}

}  // namespace norvu::recap
