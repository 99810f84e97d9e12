// The stream's addresses, back-off, send queue rule and the wait that discards audio.
#include <gtest/gtest.h>

#include <thread>

#include "recap/pipeline/stream.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

using namespace std::chrono_literals;

TEST(RecapStreamAddress, QueryEncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"a b/\xC3\xA9", "a%20b%2F%C3%A9"}, Case{"", ""},
                        Case{"AZaz09-._~", "AZaz09-._~"}, Case{"a&b=c?d#e+f%", "a%26b%3Dc%3Fd%23e%2Bf%25"},
                        Case{std::string("\x00\xff", 2), "%00%FF"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(query_encode(c.in), c.out);
  }
}

TEST(RecapStreamAddress, OptionalPairsAreLeftOutAndTheTokenIsLast) {
  const std::string token(64, 'a');
  struct Case {
    std::optional<std::string> language, team;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ws://127.0.0.1:18741/ws/recap/mic?recap_id=a%20b%2F%C3%A9&token=" + token},
      {"", "", "ws://127.0.0.1:18741/ws/recap/mic?recap_id=a%20b%2F%C3%A9&token=" + token},
      {"fr", std::nullopt, "ws://127.0.0.1:18741/ws/recap/mic?recap_id=a%20b%2F%C3%A9&language=fr&token=" + token},
      {"en US", "t/1",
       "ws://127.0.0.1:18741/ws/recap/mic?recap_id=a%20b%2F%C3%A9&language=en%20US&team_id=t%2F1&token=" + token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(stream_address(18741, "mic", "a b/\xC3\xA9", c.language, c.team, token), c.expected);
  }
  EXPECT_EQ(stream_address(9, "system", "x", std::nullopt, std::nullopt, "t"),
            "ws://127.0.0.1:9/ws/recap/system?recap_id=x&token=t");
}

TEST(RecapStreamAddress, LoggedAddressNeverShowsTheToken) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto url = stream_address(1, "mic", "id&token=x", std::string("en"), std::nullopt, token);
  const auto shown = address_without_token(url);
  EXPECT_EQ(shown, "ws://127.0.0.1:1/ws/recap/mic?recap_id=id%26token%3Dx&language=en");
  EXPECT_EQ(shown.find(token), std::string::npos);
}

TEST(RecapStreamBackoff, DoublesFrom250msAndStopsAt30s) {
  const std::int64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::uint32_t n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(backoff_delay(n).count(), expected[n - 1]);
  }
  EXPECT_EQ(backoff_delay(std::numeric_limits<std::uint32_t>::max()).count(), 30000);
}

TEST(RecapStreamHealth, KeysInOrder) {
  EXPECT_EQ(boost::json::serialize(to_json(StreamHealth{"mic", "reconnecting", 3, "ws closed"})),
            R"({"channel":"mic","state":"reconnecting","attempt":3,"detail":"ws closed"})");
  EXPECT_EQ(boost::json::serialize(to_json(StreamHealth{"system", "ok", 0, std::nullopt})),
            R"({"channel":"system","state":"ok","attempt":0,"detail":null})");
}

TEST(RecapStreamQueue, MoreThanOneSecondDropsTheOldestChunksAndLogsOncePer48000) {
  test::LogLines logs;
  StreamState st("mic", nullptr, logs.sink());
  queue_chunk(st, AudioChunk(30000, 1));
  queue_chunk(st, AudioChunk(10000, 2));
  queue_chunk(st, AudioChunk(20000, 3));  // 60000: the 30000 goes
  ASSERT_EQ(st.audio_queue.size(), 2u);
  EXPECT_EQ(st.audio_queue.front().front(), 2);
  EXPECT_EQ(st.queued_samples, 30000u);
  EXPECT_EQ(st.dropped_samples, 30000u);
  EXPECT_TRUE(logs.lines().empty());

  queue_chunk(st, AudioChunk(28000, 4));  // 58000: the 10000 goes (40000 dropped)
  EXPECT_TRUE(logs.lines().empty());
  queue_chunk(st, AudioChunk(10000, 5));  // 58000: the 20000 goes (60000 dropped, past 48000)
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "[recap stream/mic] dropping oldest queued audio (total dropped samples=60000)"});
  EXPECT_EQ(st.queued_samples, 38000u);

  // Exactly 48000 may stay.
  StreamState exact("mic", nullptr, logs.sink());
  queue_chunk(exact, AudioChunk(24000, 1));
  queue_chunk(exact, AudioChunk(24000, 1));
  EXPECT_EQ(exact.queued_samples, 48000u);
  EXPECT_EQ(exact.dropped_samples, 0u);
}

TEST(RecapStreamQueue, TheSpecExampleLogsAtFiftyThousand) {
  test::LogLines logs;
  StreamState st("mic", nullptr, logs.sink());
  queue_chunk(st, AudioChunk(30000, 1));
  queue_chunk(st, AudioChunk(10000, 2));
  queue_chunk(st, AudioChunk(20000, 3));
  queue_chunk(st, AudioChunk(30000, 4));  // 60000 again: the 10000 goes -> 40000 dropped
  queue_chunk(st, AudioChunk(20000, 5));  // 70000: the 20000 goes -> 60000 dropped
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("total dropped samples=60000"), std::string::npos);

  test::LogLines logs2;
  StreamState st2("mic", nullptr, logs2.sink());
  queue_chunk(st2, AudioChunk(30000, 1));
  queue_chunk(st2, AudioChunk(20000, 2));  // 50000: the 30000 goes (30000 dropped)
  queue_chunk(st2, AudioChunk(30000, 3));  // 50000: the 20000 goes (50000 dropped)
  EXPECT_EQ(logs2.lines(), std::vector<std::string>{
                               "[recap stream/mic] dropping oldest queued audio (total dropped samples=50000)"});
}

TEST(RecapStreamQueue, OversizedChunkIsDroppedOnArrivalAndEmptyChunksAreDiscarded) {
  test::LogLines logs;
  StreamState st("mic", nullptr, logs.sink());
  queue_chunk(st, AudioChunk{});
  EXPECT_TRUE(st.audio_queue.empty());
  queue_chunk(st, AudioChunk(48001, 7));
  EXPECT_TRUE(st.audio_queue.empty());
  EXPECT_EQ(st.queued_samples, 0u);
  EXPECT_EQ(st.dropped_samples, 48001u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(RecapStreamWait, DiscardsChunksAndEndsEarlyWhenTheSendersAreGone) {
  auto [tx, rx] = make_channel<AudioChunk>();
  tx.send(AudioChunk(10, 1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_discarding_audio(rx, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(rx.queued(), 0u);

  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.send(AudioChunk(5, 1));
    tx.reset();
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_discarding_audio(rx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  closer.join();
}

}  // namespace
}  // namespace norvu::recap
