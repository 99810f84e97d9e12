// The microphone supervisor's rules against a scripted source and a fake clock.
#include <gtest/gtest.h>

#include <deque>

#include "capture_fakes.h"
#include "recap/sources/mic.h"

namespace norvu::recap {
namespace {

using testing::FakeClock;
using testing::LogLines;
using testing::RecordingApp;

// Each build takes the next scripted outcome (the last one repeats). A built stream "delivers"
// (stamps last_callback_ms on every clock step) until its deadline.
class ScriptedMicSource : public MicSource {
 public:
  struct Outcome {
    std::optional<std::string> error;                        // a failed build
    std::uint64_t delivers_until = 0;                        // fake time, for a stream
  };
  ScriptedMicSource(FakeClock& clock, std::vector<Outcome> script) : clock_(clock), script_(std::move(script)) {
    clock_.on_advance = [this](std::uint64_t now) {
      if (stream_alive_ && now <= delivers_until_) last_->store(now);
      if (stop_at_ && now >= stop_at_) stop_->request_stop();
    };
  }
  Result<std::unique_ptr<MicStream>> build_mic_stream(std::uint32_t, Sender<AudioChunk>, LastCallbackMs last,
                                                      const std::optional<std::string>& label) override {
    builds.push_back(clock_.now_ms());
    labels.push_back(label);
    const Outcome o = script_[std::min(next_++, script_.size() - 1)];
    if (o.error) return error(*o.error);
    last_ = last;
    delivers_until_ = o.delivers_until;
    stream_alive_ = true;
    return std::unique_ptr<MicStream>(new Stream(*this));
  }
  void stop_at(std::uint64_t t, std::shared_ptr<std::stop_source> stop) {
    stop_at_ = t;
    stop_ = std::move(stop);
  }

  std::vector<std::uint64_t> builds;
  std::vector<std::optional<std::string>> labels;
  int released = 0;

 private:
  struct Stream : MicStream {
    explicit Stream(ScriptedMicSource& s) : source(s) {}
    ~Stream() override {
      source.stream_alive_ = false;
      ++source.released;
    }
    ScriptedMicSource& source;
  };
  FakeClock& clock_;
  std::vector<Outcome> script_;
  std::size_t next_ = 0;
  LastCallbackMs last_;
  bool stream_alive_ = false;
  std::uint64_t delivers_until_ = 0;
  std::uint64_t stop_at_ = 0;
  std::shared_ptr<std::stop_source> stop_;
};

struct MicRun {
  std::shared_ptr<RecordingApp> app;
  std::vector<std::string> lines;
  std::optional<Result<void>> init;
};

// Runs the supervisor on this thread until the fake time reaches stop_at.
MicRun run_supervisor(FakeClock& clock, const std::shared_ptr<ScriptedMicSource>& source, std::uint64_t stop_at,
                   std::optional<std::string> label = std::nullopt) {
  MicRun run;
  run.app = std::make_shared<RecordingApp>([&clock] { return clock.now_ms(); });
  auto stop = std::make_shared<std::stop_source>();
  source->stop_at(stop_at, stop);
  auto [chunks_tx, chunks_rx] = make_channel<AudioChunk>();
  auto [init_tx, init_rx] = make_channel<Result<void>>();
  LogLines log;
  MicSupervisorContext ctx{chunks_tx, init_tx, run.app, std::move(label), stop->get_token(), 48000};
  chunks_tx.reset();
  init_tx.reset();
  run_mic_supervisor(std::move(ctx), MicDeps{source, &clock, log.sink()});
  run.init = init_rx.recv();
  run.lines = log.snapshot();
  EXPECT_TRUE(chunks_rx.senders_gone()) << "the supervisor's end releases every sender";
  return run;
}

TEST(MicSupervisor, CallbacksStopForGoodAndEveryRebuildSucceeds) {
  FakeClock clock;  // starts at 1000
  auto source = std::make_shared<ScriptedMicSource>(clock, std::vector<ScriptedMicSource::Outcome>{{}});
  MicRun run = run_supervisor(clock, source, 30000);
  ASSERT_TRUE(run.init && run.init->ok());
  EXPECT_EQ(run.app->summary(),
            (std::vector<std::string>{"ok", "reconnecting/callback stall", "ok/recovered",
                                      "reconnecting/callback stall", "ok/recovered", "reconnecting/callback stall",
                                      "ok/recovered", "reconnecting/callback stall", "failed/3 mic stalls in 60s"}));
  // Stall at the first poll with a gap above 2000 ms; each rebuild after a 500 ms back-off.
  EXPECT_EQ(run.app->times(), (std::vector<std::uint64_t>{1000, 3500, 4000, 6500, 7000, 9500, 10000, 12500, 12500}));
  EXPECT_EQ(source->builds, (std::vector<std::uint64_t>{1000, 4000, 7000, 10000}));
  EXPECT_EQ(run.lines.front(), "[recap mic] callback stall 2500ms \u2014 rebuilding stream");
  EXPECT_EQ(source->released, 4);
  for (const auto& e : run.app->events()) {
    EXPECT_EQ(e.channel(), "mic");
    EXPECT_EQ(e.payload.at("recoverable").as_bool(), e.state() == "failed");
  }
}

TEST(MicSupervisor, EveryRebuildFailingBacksOffAndFails) {
  FakeClock clock;
  auto source = std::make_shared<ScriptedMicSource>(
      clock, std::vector<ScriptedMicSource::Outcome>{{}, {std::string("no default input device")}});
  MicRun run = run_supervisor(clock, source, 30000);
  EXPECT_EQ(run.app->summary(),
            (std::vector<std::string>{"ok", "reconnecting/callback stall", "reconnecting/no default input device",
                                      "reconnecting/no default input device",
                                      "reconnecting/no default input device", "failed/3 mic stalls in 60s"}));
  // Back-offs of 500, 1000 and 2000 ms, each attempt after its 500 ms poll.
  EXPECT_EQ(run.app->times(), (std::vector<std::uint64_t>{1000, 3500, 4000, 5500, 8000, 8500}));
  EXPECT_EQ(source->builds, (std::vector<std::uint64_t>{1000, 4000, 5500, 8000}));
  EXPECT_EQ(run.lines.back(), "[recap mic] rebuild failed: no default input device");
  // After "failed" nothing more happens until the stop.
  EXPECT_EQ(source->builds.size(), 4u);
}

TEST(MicSupervisor, TheWindowIsFixedAndRestartsAfterSixtySeconds) {
  FakeClock clock;
  // Three quick stalls, then a stream that runs until 70 s: its stall at 72.5 s is 60 s or
  // more after the window's start, so the count restarts and the capture recovers.
  auto source = std::make_shared<ScriptedMicSource>(
      clock, std::vector<ScriptedMicSource::Outcome>{{}, {}, {}, {std::nullopt, 70000}, {}});
  MicRun run = run_supervisor(clock, source, 75000);
  const auto summary = run.app->summary();
  ASSERT_EQ(summary.size(), 9u);
  EXPECT_EQ(summary[7], "reconnecting/callback stall");
  EXPECT_EQ(summary[8], "ok/recovered");
  EXPECT_EQ(run.app->events()[7].at_ms, 72500u);
  EXPECT_TRUE(std::none_of(summary.begin(), summary.end(), [](const std::string& s) { return s.starts_with("failed"); }));

  // The same with the long stream ending at 40 s: the fourth stall falls inside the window.
  FakeClock clock2;
  auto source2 = std::make_shared<ScriptedMicSource>(
      clock2, std::vector<ScriptedMicSource::Outcome>{{}, {}, {}, {std::nullopt, 40000}, {}});
  MicRun run2 = run_supervisor(clock2, source2, 60000);
  EXPECT_EQ(run2.app->summary().back(), "failed/3 mic stalls in 60s");
  EXPECT_EQ(run2.app->events().back().at_ms, 42500u);
}

TEST(MicSupervisor, HealthyPollsResetTheBackoff) {
  FakeClock clock;
  // A failed rebuild (back-off 500), a good one (1000), a healthy stretch, then a stall whose
  // rebuild waits 500 ms again.
  auto source = std::make_shared<ScriptedMicSource>(
      clock, std::vector<ScriptedMicSource::Outcome>{{}, {std::string("x")}, {std::nullopt, 20000}, {}});
  MicRun run = run_supervisor(clock, source, 23500);
  EXPECT_EQ(source->builds, (std::vector<std::uint64_t>{1000, 4000, 5500, 23000}));
}

TEST(MicSupervisor, ClearingTheFlagDuringABackoffEndsWithinOneSlice) {
  FakeClock clock;
  auto source = std::make_shared<ScriptedMicSource>(clock, std::vector<ScriptedMicSource::Outcome>{{}, {std::string("x")}});
  // At 6100 the fourth attempt's 2000 ms back-off is under way (it began at 6000).
  MicRun run = run_supervisor(clock, source, 6100);
  EXPECT_LE(clock.now_ms(), 6100u + 500u);
  EXPECT_EQ(run.app->summary().back(), "reconnecting/x");
  EXPECT_EQ(source->builds.back(), 5500u);
}

TEST(MicSupervisor, AFirstBuildFailureIsTheInitResultAndEmitsNothing) {
  FakeClock clock;
  auto source = std::make_shared<ScriptedMicSource>(
      clock, std::vector<ScriptedMicSource::Outcome>{{std::string("unsupported sample format: U8")}});
  MicRun run = run_supervisor(clock, source, 10000, std::string("  Headset  "));
  ASSERT_TRUE(run.init);
  EXPECT_EQ(run.init->error(), "unsupported sample format: U8");
  EXPECT_TRUE(run.app->events().empty());
  EXPECT_EQ(source->builds.size(), 1u);
  EXPECT_EQ(source->labels.front(), std::optional<std::string>("  Headset  "));
}

class ThrowingMicSource : public MicSource {
 public:
  Result<std::unique_ptr<MicStream>> build_mic_stream(std::uint32_t, Sender<AudioChunk>, LastCallbackMs,
                                                      const std::optional<std::string>&) override {
    throw std::runtime_error("boom");
  }
};

TEST(StartMicThread, ResultsOfTheInitWait) {
  auto app = std::make_shared<RecordingApp>();
  LogLines log;
  {
    auto [tx, rx] = make_channel<AudioChunk>();
    auto r = start_mic_thread(48000, tx, app, std::nullopt,
                              MicDeps{std::make_shared<ThrowingMicSource>(), &system_capture_clock(), log.sink()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "mic thread died before init");
    EXPECT_TRUE(log.contains("boom"));
  }
  {
    // A real thread with a healthy stream: the stop ends it within a poll slice.
    FakeClock unused;
    struct Healthy : MicSource {
      Result<std::unique_ptr<MicStream>> build_mic_stream(std::uint32_t, Sender<AudioChunk>, LastCallbackMs last,
                                                          const std::optional<std::string>&) override {
        struct S : MicStream {};
        return std::unique_ptr<MicStream>(new S);
      }
    };
    auto [tx, rx] = make_channel<AudioChunk>();
    auto r = start_mic_thread(48000, tx, app, std::nullopt, MicDeps{std::make_shared<Healthy>()});
    ASSERT_TRUE(r.ok()) << r.error();
    tx.reset();
    EXPECT_TRUE(app->wait_for_state("ok", std::nullopt, std::chrono::seconds(2)));
    const auto start = std::chrono::steady_clock::now();
    MicCapture capture = std::move(r).value();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_TRUE(rx.senders_gone());
    capture.stop();  // a second stop does nothing
  }
}

}  // namespace
}  // namespace norvu::recap
