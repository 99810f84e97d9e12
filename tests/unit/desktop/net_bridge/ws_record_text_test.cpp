// The WebSocket bridge's per-message records as the page gets them, written straight from the
// message: pinned for texts that need escaping, and the same as boost::json's serialisation
// of the same record over random texts and bytes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "net_bridge/json_bytes.h"
#include "net_bridge/ws_bridge.h"

namespace norvu::net_bridge {
namespace {

namespace json = boost::json;

std::string serialised_text_record(std::string_view data) {
  json::object record;
  record["kind"] = "text";
  record["data"] = data;
  return json::serialize(record);
}

std::string serialised_binary_record(const std::vector<std::uint8_t>& bytes) {
  json::object record;
  record["kind"] = "binary";
  record["data"] = json::array(bytes.begin(), bytes.end());
  return json::serialize(record);
}

TEST(WsBridgeRecords, TextRecordIsPinned) {
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {"", R"({"kind":"text","data":""})"},
      {"hello", R"({"kind":"text","data":"hello"})"},
      {R"(say "hi")", R"({"kind":"text","data":"say \"hi\""})"},
      {R"(C:\dir\)", R"({"kind":"text","data":"C:\\dir\\"})"},
      {"a/b</script>", R"({"kind":"text","data":"a/b</script>"})"},
      {"\b\f\n\r\t", R"({"kind":"text","data":"\b\f\n\r\t"})"},
      {std::string("\0\x01\x1f\x7f", 4), R"({"kind":"text","data":"\u0000\u0001\u001f)"
                                         "\x7f\"}"},
      {"Grüße – 日本 🎧", R"({"kind":"text","data":"Grüße – 日本 🎧"})"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "{\"kind\":\"text\",\"data\":\"\xe2\x80\xa8\xe2\x80\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ws_text_event(c.data), c.text);
    EXPECT_EQ(ws_text_event(c.data), serialised_text_record(c.data));
  }
}

TEST(WsBridgeRecords, TextRecordMatchesBoostJsonOverRandomTexts) {
  std::mt19937 random(20270102);
  // Plain characters, the ones JSON escapes, and multi-byte UTF-8 sequences, in random runs;
  // lengths cross the writer's rounds (texts made mostly of escapes grow six-fold).
  const std::vector<std::string> pieces = {"a",  "Z",  " ",  "\"",  "\\",      "/",
                                           "\n", "\t", "\x01", "\x1f", "\x7f", "\xc3\xa9",
                                           "\xe2\x82\xac", "\xf0\x9f\x8e\xa7", std::string(1, '\0')};
  std::vector<std::size_t> counts = {1, 2, 63, 64, 65, 1000, 1024, 5000};
  for (int i = 0; i < 60; ++i) counts.push_back(random() % 3000);
  for (std::size_t count : counts) {
    SCOPED_TRACE(count);
    std::string data;
    // Some texts plain but for a few escapes, some escapes throughout.
    const std::size_t spread = count % 2 ? pieces.size() : 3;
    for (std::size_t i = 0; i < count; ++i)
      data += pieces[random() % 10 == 0 ? random() % pieces.size() : random() % spread];
    ASSERT_TRUE(core::is_valid_utf8(data));
    ASSERT_EQ(ws_text_event(data), serialised_text_record(data));
  }
}

TEST(WsBridgeRecords, BinaryRecordMatchesBoostJson) {
  std::mt19937 random(20270103);
  EXPECT_EQ(ws_binary_event(nullptr, 0), R"({"kind":"binary","data":[]})");
  const std::uint8_t few[] = {0, 10, 255};
  EXPECT_EQ(ws_binary_event(few, 3), R"({"kind":"binary","data":[0,10,255]})");
  for (std::size_t length : {1u, 17u, 1024u, 4097u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    ASSERT_EQ(ws_binary_event(bytes.data(), bytes.size()), serialised_binary_record(bytes));
  }
}

TEST(WsBridgeRecords, JsonStringAppendsToWhatIsThere) {
  std::string text = "x:";
  append_json_string(text, "a\"b");
  append_json_string(text, "");
  EXPECT_EQ(text, R"(x:"a\"b""")");
}

}  // namespace
}  // namespace norvu::net_bridge
