#include "net_bridge/json_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/serializer.hpp>

namespace norvu::net_bridge {
namespace {

// Each byte's decimal digits and the comma after them, padded to four characters, and how
// many of the four belong to it: one fixed-size copy per byte.
struct ByteText {
  char text[4];
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& t = table[b];
    std::uint8_t n = 0;
    if (b >= 100) t.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[n++] = static_cast<char>('0' + b / 10 % 10);
    t.text[n++] = static_cast<char>('0' + b % 10);
    t.text[n++] = ',';
    t.size = n;
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

}  // namespace

boost::json::array byte_array(const std::uint8_t* data, std::size_t size) {
  // The range constructor is several times faster than one emplace_back per byte.
  return boost::json::array(data, data + size);
}

void append_byte_array(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t start = out.size();
  // "[", at most four characters a byte ("255,"), "]": every copy of four fits.
  out.resize(start + size * 4 + 2);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < size; ++i) {
    const ByteText& t = kByteTexts[data[i]];
    std::memcpy(p, t.text, 4);
    p += t.size;
  }
  if (size > 0) --p;  // the last number's comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_json_string(std::string& out, std::string_view text) {
  boost::json::serializer writer;
  writer.reset(text);
  // The quotes and the text itself make room enough for most texts in one read; escapes
  // need more rounds.
  std::size_t room = text.size() + 2;
  while (!writer.done()) {
    const std::size_t start = out.size();
    out.resize(start + room);
    const auto written = writer.read(out.data() + start, room);
    out.resize(start + written.size());
    room = std::max<std::size_t>(room / 2, 64);
  }
}

std::string byte_array_record(std::string_view head, const std::uint8_t* data, std::size_t size) {
  std::string text;
  text.reserve(head.size() + size * 4 + 3);
  text.append(head);
  append_byte_array(text, data, size);
  text.push_back('}');
  return text;
}

std::string json_string_record(std::string_view head, std::string_view text) {
  std::string record;
  record.reserve(head.size() + text.size() + 3);
  record.append(head);
  append_json_string(record, text);
  record.push_back('}');
  return record;
}

}  // namespace norvu::net_bridge
