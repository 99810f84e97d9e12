// The loopback thread's rules against a scripted endpoint and a fake clock.
#include <gtest/gtest.h>

#include <cstring>

#include "capture_fakes.h"
#include "support/test_env.h"
#include "recap/sources/loopback.h"

namespace norvu::recap {
namespace {

using testing::FakeClock;
using testing::LogLines;
using testing::RecordingApp;

// The script: set-up outcomes in turn (the last repeats), start outcomes in turn, and read
// failures at given fake times. Each wait for data advances the clock by 10 ms; each read
// gives the packet of the format.
class ScriptedLoopback : public LoopbackSource {
 public:
  struct Script {
    std::vector<std::optional<std::string>> opens = {std::nullopt};   // error texts
    std::vector<std::optional<std::string>> starts = {std::nullopt};  // error texts
    std::vector<std::uint64_t> read_failures;                        // fake times
    LoopbackFormat format{2, 4, 48000, 16, SampleType::kInteger};
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(480 * 4, 0);
  };
  ScriptedLoopback(FakeClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

  Result<std::unique_ptr<LoopbackClient>> open_loopback_client() override {
    opens_at.push_back(clock_.now_ms());
    const auto& o = script_.opens[std::min(opens_++, script_.opens.size() - 1)];
    if (o) return error(*o);
    return std::unique_ptr<LoopbackClient>(new Client(*this));
  }

  std::vector<std::uint64_t> opens_at;
  int stopped = 0;
  int released = 0;

 private:
  struct Client : LoopbackClient {
    explicit Client(ScriptedLoopback& s) : src(s) {}
    ~Client() override { ++src.released; }
    const LoopbackFormat& format() const override { return src.script_.format; }
    Result<void> start() override {
      const auto& o = src.script_.starts[std::min(src.starts_++, src.script_.starts.size() - 1)];
      if (o) return error(*o);
      return {};
    }
    Result<void> read_packet(std::deque<std::uint8_t>& queue) override {
      auto& fails = src.script_.read_failures;
      if (!fails.empty() && src.clock_.now_ms() >= fails.front()) {
        fails.erase(fails.begin());
        return error("device invalidated");
      }
      queue.insert(queue.end(), src.script_.packet.begin(), src.script_.packet.end());
      return {};
    }
    void wait_for_data(std::chrono::milliseconds) override { src.clock_.sleep_ms(10); }
    void stop() override { ++src.stopped; }
    ScriptedLoopback& src;
  };
  FakeClock& clock_;
  Script script_;
  std::size_t opens_ = 0;
  std::size_t starts_ = 0;
};

struct LoopRun {
  std::shared_ptr<RecordingApp> app;
  std::optional<Result<void>> init;
  std::vector<AudioChunk> chunks;
  std::vector<std::string> lines;
};

LoopRun run_thread(FakeClock& clock, ScriptedLoopback& source, std::uint64_t stop_at) {
  LoopRun run;
  run.app = std::make_shared<RecordingApp>([&clock] { return clock.now_ms(); });
  auto stop = std::make_shared<std::stop_source>();
  clock.on_advance = [&, stop](std::uint64_t now) {
    if (now >= stop_at) stop->request_stop();
  };
  auto [chunks_tx, chunks_rx] = make_channel<AudioChunk>();
  auto [init_tx, init_rx] = make_channel<Result<void>>();
  LogLines log;
  auto shared = std::shared_ptr<LoopbackSource>(&source, [](LoopbackSource*) {});
  LoopbackThreadContext ctx{init_tx, run.app, chunks_tx, stop->get_token(), 48000};
  chunks_tx.reset();
  init_tx.reset();
  run_loopback_capture(std::move(ctx), LoopbackDeps{shared, &clock, log.sink()});
  run.init = init_rx.recv();
  AudioChunk chunk;
  while (chunks_rx.try_recv(chunk) == RecvStatus::kValue) run.chunks.push_back(std::move(chunk));
  EXPECT_TRUE(chunks_rx.senders_gone());
  run.lines = log.snapshot();
  return run;
}

TEST(LoopbackThread, FramesBecomeChunks) {
  struct Case {
    const char* name;
    LoopbackFormat format;
    std::vector<std::uint8_t> packet;
    std::size_t chunk_len;
    std::int16_t first;
  };
  std::vector<std::uint8_t> stereo_float;
  for (int i = 0; i < 480; ++i) {
    const float l = 0.5f, r = -0.25f;
    const auto* pl = reinterpret_cast<const std::uint8_t*>(&l);
    const auto* pr = reinterpret_cast<const std::uint8_t*>(&r);
    stereo_float.insert(stereo_float.end(), pl, pl + 4);
    stereo_float.insert(stereo_float.end(), pr, pr + 4);
  }
  std::vector<std::uint8_t> s16_44k(441 * 4, 0);
  for (std::size_t i = 0; i < s16_44k.size(); i += 2) {
    s16_44k[i] = 0xE8;  // 1000
    s16_44k[i + 1] = 0x03;
  }
  const Case cases[] = {
      {"48000 stereo float", {2, 8, 48000, 32, SampleType::kFloat}, stereo_float, 480, 4095},
      {"44100 stereo 16-bit", {2, 4, 44100, 16, SampleType::kInteger}, s16_44k, 480, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedLoopback::Script script;
    script.format = c.format;
    script.packet = c.packet;
    ScriptedLoopback source(clock, script);
    LoopRun run = run_thread(clock, source, 1000 + 30);
    ASSERT_TRUE(run.init && run.init->ok());
    EXPECT_EQ(run.app->summary(), std::vector<std::string>{"ok"});
    ASSERT_EQ(run.chunks.size(), 3u);
    for (const auto& chunk : run.chunks) {
      ASSERT_EQ(chunk.size(), c.chunk_len);
      EXPECT_EQ(chunk.front(), c.first);
    }
    EXPECT_EQ(source.stopped, 1);
  }
}

TEST(LoopbackThread, PartialFramesWaitAndEmptyPacketsSendNothing) {
  FakeClock clock;
  ScriptedLoopback::Script script;
  script.packet = {0xE8, 0x03, 0xE8, 0x03, 0xE8, 0x03};  // one frame and a half
  ScriptedLoopback source(clock, script);
  LoopRun run = run_thread(clock, source, 1000 + 20);
  // Reads at 1000 and 1010: 6 bytes give one frame (2 left), then 8 bytes give two frames.
  ASSERT_EQ(run.chunks.size(), 2u);
  EXPECT_EQ(run.chunks[0], AudioChunk(1, 1000));
  EXPECT_EQ(run.chunks[1].size(), 2u);

  FakeClock clock2;
  ScriptedLoopback::Script empty;
  empty.packet.clear();
  ScriptedLoopback source2(clock2, empty);
  EXPECT_TRUE(run_thread(clock2, source2, 1000 + 100).chunks.empty());
}

TEST(LoopbackThread, ReadFailuresShareTheFixedWindow) {
  // Failures at 10, 20 and 30 s after the start, each followed by a good restart; a fourth
  // at 50 s ends the thread.
  FakeClock clock;
  ScriptedLoopback::Script script;
  script.read_failures = {11000, 21000, 31000, 51000};
  ScriptedLoopback source(clock, script);
  LoopRun run = run_thread(clock, source, 120000);
  EXPECT_EQ(run.app->summary(),
            (std::vector<std::string>{"ok", "reconnecting/wasapi read: device invalidated", "ok",
                                      "reconnecting/wasapi read: device invalidated", "ok",
                                      "reconnecting/wasapi read: device invalidated", "ok",
                                      "reconnecting/wasapi read: device invalidated", "failed/3 WASAPI failures in 60s"}));
  EXPECT_EQ(run.lines.front(), "[recap wasapi] wasapi read: device invalidated \u2014 reconnecting");
  EXPECT_LT(clock.now_ms(), 52000u) << "the thread ends at the fourth failure";
  // A good start resets the back-off: each restart comes 500 ms after its failure.
  EXPECT_EQ(source.opens_at, (std::vector<std::uint64_t>{1000, 11500, 21500, 31500}));

  // Had the fourth come at 65 s, the count would restart at 1 and the capture go on.
  FakeClock clock2;
  ScriptedLoopback::Script late = script;
  late.read_failures = {11000, 21000, 31000, 66000};
  ScriptedLoopback source2(clock2, late);
  LoopRun run2 = run_thread(clock2, source2, 70000);
  EXPECT_EQ(run2.app->summary().back(), "ok");
  EXPECT_EQ(source2.opens_at.size(), 5u);
}

TEST(LoopbackThread, SetupStartAndReadFailuresCountTogether) {
  FakeClock clock;
  ScriptedLoopback::Script script;
  script.opens = {std::nullopt, std::string("default render device: Connection refused"),
                  std::string("default render device: Connection refused"), std::nullopt};
  script.starts = {std::nullopt, std::string("Entity killed")};
  script.read_failures = {2000};
  ScriptedLoopback source(clock, script);
  LoopRun run = run_thread(clock, source, 60000);
  EXPECT_EQ(run.app->summary(),
            (std::vector<std::string>{"ok", "reconnecting/wasapi read: device invalidated",
                                      "reconnecting/default render device: Connection refused",
                                      "reconnecting/default render device: Connection refused",
                                      "reconnecting/start_stream: Entity killed", "failed/repeated WASAPI start failures"}));
  // Back-offs of 500, 1000 and 2000 ms before the three attempts.
  EXPECT_EQ(source.opens_at, (std::vector<std::uint64_t>{1000, 2500, 3500, 5500}));
  EXPECT_EQ(run.app->times().back(), 5500u);
  EXPECT_EQ(source.released, 2);
  EXPECT_EQ(run.lines[1], "[recap wasapi] rebuild failed: default render device: Connection refused");
  EXPECT_EQ(run.lines[3], "[recap wasapi] start_stream: Entity killed");
}

TEST(LoopbackThread, FourthSetupFailureEndsWithBuildFailures) {
  FakeClock clock;
  ScriptedLoopback::Script script;
  script.opens = {std::nullopt, std::string("default render device: Connection refused")};
  script.read_failures = {2000};
  ScriptedLoopback source(clock, script);
  LoopRun run = run_thread(clock, source, 60000);
  EXPECT_EQ(run.app->summary().back(), "failed/repeated WASAPI build failures");
  for (const auto& e : run.app->events()) EXPECT_EQ(e.payload.at("recoverable").as_bool(), e.state() == "failed");
}

TEST(LoopbackThread, FirstFailuresAreTheInitResult) {
  struct Case {
    const char* name;
    ScriptedLoopback::Script script;
    std::string expected;
  };
  ScriptedLoopback::Script open_fails;
  open_fails.opens = {std::string("default render device: Connection refused")};
  ScriptedLoopback::Script start_fails;
  start_fails.starts = {std::string("Timeout")};
  const Case cases[] = {{"set-up", open_fails, "default render device: Connection refused"},
                        {"start", start_fails, "start_stream: Timeout"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedLoopback source(clock, c.script);
    LoopRun run = run_thread(clock, source, 60000);
    ASSERT_TRUE(run.init);
    EXPECT_EQ(run.init->error(), c.expected);
    EXPECT_TRUE(run.app->events().empty());
    EXPECT_EQ(source.opens_at.size(), 1u);
  }
}

TEST(LoopbackThread, StopDuringABackoffEndsWithinASlice) {
  FakeClock clock;
  ScriptedLoopback::Script script;
  script.opens = {std::nullopt, std::string("default render device: x")};
  script.read_failures = {2000};
  ScriptedLoopback source(clock, script);
  // The back-off after the first set-up failure runs from 2500 to 3500.
  LoopRun run = run_thread(clock, source, 2750);
  EXPECT_LE(clock.now_ms(), 2850u);
  EXPECT_EQ(run.app->summary().back(), "reconnecting/default render device: x");
}

// A source whose set-up blocks until released, on real threads.
class SlowLoopback : public LoopbackSource {
 public:
  Result<std::unique_ptr<LoopbackClient>> open_loopback_client() override {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return go; });
    ++opened;
    struct Idle : LoopbackClient {
      LoopbackFormat f;
      const LoopbackFormat& format() const override { return f; }
      Result<void> start() override { return {}; }
      Result<void> read_packet(std::deque<std::uint8_t>&) override { return {}; }
      void wait_for_data(std::chrono::milliseconds t) override { std::this_thread::sleep_for(t); }
      void stop() override {}
    };
    return std::unique_ptr<LoopbackClient>(new Idle);
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::atomic<int> opened{0};
};

TEST(StartLoopbackThread, InitTimeoutEndsTheLateThreadQuietly) {
  auto app = std::make_shared<RecordingApp>();
  auto source = std::make_shared<SlowLoopback>();
  auto [tx, rx] = make_channel<AudioChunk>();
  LoopbackDeps deps{source};
  deps.init_timeout = std::chrono::milliseconds(200);
  auto r = start_loopback_thread(48000, tx, app, deps);
  tx.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "wasapi init timed out");
  source->release();
  // The late thread finds the flag cleared, sends nothing and lets go of its sender.
  EXPECT_TRUE(norvu::test::wait_until([&] { return rx.senders_gone(); }, std::chrono::seconds(3)));
  EXPECT_EQ(source->opened.load(), 1);
  EXPECT_TRUE(app->events().empty());
}

TEST(StartLoopbackThread, StopWhileCapturingEndsWithoutAnEvent) {
  auto app = std::make_shared<RecordingApp>();
  auto source = std::make_shared<SlowLoopback>();
  source->release();
  auto [tx, rx] = make_channel<AudioChunk>();
  auto r = start_loopback_thread(48000, tx, app, LoopbackDeps{source});
  tx.reset();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(app->wait_for_state("ok", std::nullopt, std::chrono::seconds(2)));
  LoopbackCapture capture = std::move(r).value();
  const auto start = std::chrono::steady_clock::now();
  capture.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(app->events().size(), 1u);
  capture.stop();
}

}  // namespace
}  // namespace norvu::recap
