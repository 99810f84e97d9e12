#include "net_bridge/json_bytes.h"

#include <array>
#include <cstring>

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

}  // namespace norvu::net_bridge
