#include "recap/sources/capture_health.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture_fakes.h"
#include "recap/sources/capture_clock.h"

namespace norvu::recap {
namespace {

TEST(CaptureHealth, RecordsInKeyOrderWithTheRecoverableRule) {
  auto app = std::make_shared<testing::RecordingApp>();
  struct Case {
    const char* channel;
    const char* state;
    std::optional<std::string> detail;
    const char* json;
  };
  const Case cases[] = {
      {"mic", "ok", std::nullopt, R"({"channel":"mic","state":"ok","detail":null,"recoverable":false})"},
      {"mic", "failed", "3 mic stalls in 60s",
       R"({"channel":"mic","state":"failed","detail":"3 mic stalls in 60s","recoverable":true})"},
      {"system", "reconnecting", "wasapi read: x",
       R"({"channel":"system","state":"reconnecting","detail":"wasapi read: x","recoverable":false})"},
      {"system", "failed", "3 WASAPI failures in 60s",
       R"({"channel":"system","state":"failed","detail":"3 WASAPI failures in 60s","recoverable":true})"},
      {"mic", "ok", std::string(), R"({"channel":"mic","state":"ok","detail":null,"recoverable":false})"},
  };
  for (const Case& c : cases) emit_capture_health(app, c.channel, c.state, c.detail);
  const auto events = app->events();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].json);
    EXPECT_EQ(events[i].name, "recap-capture-health");
    EXPECT_EQ(boost::json::serialize(events[i].payload), cases[i].json);
  }
  // The mixer's own record shares the shape.
  EXPECT_EQ(boost::json::serialize(to_json({"system", "stalled", "no audio for 500ms", true})),
            R"({"channel":"system","state":"stalled","detail":"no audio for 500ms","recoverable":true})");
}

class ThrowingApp : public core::AppHandle {
 public:
  bool emit_all(std::string_view, const boost::json::value&) override { throw std::runtime_error("gone"); }
};

TEST(CaptureHealth, FailedEmissionsAreDroppedSilently) {
  auto failing = std::make_shared<testing::RecordingApp>();
  failing->set_failing(true);
  emit_capture_health(failing, "mic", "ok", std::nullopt);
  EXPECT_EQ(failing->events().size(), 1u);
  emit_capture_health(nullptr, "mic", "ok", std::nullopt);
  EXPECT_NO_THROW(emit_capture_health(std::make_shared<ThrowingApp>(), "system", "ok", std::nullopt));
}

TEST(CaptureTiming, BackoffSequence) {
  const std::uint64_t expected[] = {500, 1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000};
  for (std::uint32_t step = 1; step <= std::size(expected); ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(backoff_ms(step), expected[step - 1]);
  }
  EXPECT_EQ(backoff_ms(UINT32_MAX), 8000u);
  EXPECT_EQ(saturating_inc(UINT32_MAX), UINT32_MAX);
}

TEST(CaptureTiming, SleepWhileRunningSlicesAndChecksTheDeadlineFirst) {
  testing::FakeClock clock;
  std::vector<std::uint64_t> sleeps;
  std::stop_source running;
  clock.on_advance = [&](std::uint64_t) {};
  struct RecordingClock : CaptureClock {
    testing::FakeClock& inner;
    std::vector<std::uint64_t>& sleeps;
    RecordingClock(testing::FakeClock& c, std::vector<std::uint64_t>& s) : inner(c), sleeps(s) {}
    std::uint64_t now_ms() override { return inner.now_ms(); }
    void sleep_ms(std::uint64_t ms) override {
      sleeps.push_back(ms);
      inner.sleep_ms(ms);
    }
  } rec(clock, sleeps);

  EXPECT_TRUE(sleep_while_running(rec, 1200, running.get_token(), 500));
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{500, 500, 200}));

  sleeps.clear();
  clock.on_advance = [&](std::uint64_t) { running.request_stop(); };
  EXPECT_FALSE(sleep_while_running(rec, 1200, running.get_token(), 100));
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{100}));

  // A stop request does not matter once the time is up, nor for a zero wait.
  sleeps.clear();
  EXPECT_TRUE(sleep_while_running(rec, 0, running.get_token(), 100));
  EXPECT_TRUE(sleeps.empty());

  // The real clock: a stop request ends a long wait within one slice.
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  std::stop_source flag;
  std::thread waiter([&] {
    while (!stop) std::this_thread::yield();
    flag.request_stop();
  });
  EXPECT_FALSE(sleep_while_running(std::chrono::seconds(10), flag.get_token()));
  clearer.join();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace norvu::recap
