// The chunk record's text as the page gets it, written straight from the bytes: pinned for
// a few bytes, and the same as boost::json's serialisation of the same record over random
// bytes of every value and many lengths.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/events.h"
#include "net_bridge/http_bridge.h"
#include "net_bridge/json_bytes.h"

namespace norvu::net_bridge {
namespace {

namespace json = boost::json;

std::string chunk_text(const std::vector<std::uint8_t>& bytes) {
  return http_chunk_text(bytes.data(), bytes.size());
}

// The record as a boost::json object, "kind" first.
std::string serialised_chunk(const std::vector<std::uint8_t>& bytes) {
  json::object record;
  record["kind"] = "chunk";
  record["data"] = json::array(bytes.begin(), bytes.end());
  return json::serialize(record);
}

TEST(HttpBridgeRecords, ChunkTextIsPinned) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, R"({"kind":"chunk","data":[]})"},
      {{0}, R"({"kind":"chunk","data":[0]})"},
      {{255}, R"({"kind":"chunk","data":[255]})"},
      {{0, 9, 10, 127, 255}, R"({"kind":"chunk","data":[0,9,10,127,255]})"},
      {{99, 100, 1, 19, 200}, R"({"kind":"chunk","data":[99,100,1,19,200]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chunk_text(c.bytes), c.text);
  }
}

TEST(HttpBridgeRecords, ChunkTextMatchesBoostJsonOverRandomBytes) {
  std::mt19937 random(20270101);
  std::vector<std::size_t> lengths = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 255, 256, 257, 4095,
                                      kHttpChunkMax - 1, kHttpChunkMax, kHttpChunkMax + 1};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % (kHttpChunkMax + 1));
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    // Short numbers, long numbers and a mix: each width lands at every offset.
    const unsigned top = std::array<unsigned, 3>{10, 256, 110}[length % 3];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % top);
    ASSERT_EQ(chunk_text(bytes), serialised_chunk(bytes));
  }
  std::vector<std::uint8_t> every(256);
  for (unsigned b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
  EXPECT_EQ(chunk_text(every), serialised_chunk(every));
}

TEST(HttpBridgeRecords, ByteArrayTextAppendsToWhatIsThere) {
  const std::uint8_t bytes[] = {1, 200, 30};
  std::string text = "x:";
  append_byte_array(text, bytes, 3);
  append_byte_array(text, bytes, 0);
  EXPECT_EQ(text, "x:[1,200,30][]");
  EXPECT_EQ(json::serialize(byte_array(bytes, 3)), "[1,200,30]");
}

// A channel that only takes values still gets every text record, as the value it stands for.
TEST(HttpBridgeRecords, ValueChannelsGetTextRecordsParsed) {
  struct Values : core::EventChannel {
    std::vector<json::value> got;
    bool send(const json::value& message) override {
      got.push_back(message);
      return true;
    }
  } channel;
  const std::vector<std::uint8_t> bytes = {0, 9, 255};
  EXPECT_TRUE(channel.send_text(chunk_text(bytes)));
  EXPECT_FALSE(channel.send_text(R"({"kind":"chunk","data":[1,)")) << "not JSON: not delivered";
  ASSERT_EQ(channel.got.size(), 1u);
  EXPECT_EQ(channel.got[0], json::parse(R"({"kind":"chunk","data":[0,9,255]})"));
}

}  // namespace
}  // namespace norvu::net_bridge
