// Fuzz target: reading multipart/form-data (boundary_of, parse) and, against it, building.
//
// Input: the Content-Type header value, a line feed, the body. Checks: a boundary is 1 to 70
// characters; every part read is a view into the body that does not hold the delimiter; the
// parts read, built again with the same boundary, read back the same (for names, file names
// and content types that a header can carry unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zeph/base/multipart.h"

namespace {

namespace mp = zeph::multipart;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Text a quoted header parameter carries as it is: printable, no quote or backslash.
// (build() writes a quote, CR or LF of a header as %22, %0D, %0A.)
bool plain(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}

bool plain_value(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t')
    return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto header = input.substr(0, nl);
  const auto body = input.substr(nl + 1);

  auto boundary = mp::boundary_of(header);
  if (!boundary) boundary = "b";  // still read the body, with a boundary of our own
  if (boundary->empty() || boundary->size() > 70) fail("a boundary out of bounds", *boundary);

  const auto parts = mp::parse(body, *boundary);
  if (!parts) return 0;
  const std::string delimiter = "\r\n--" + *boundary;
  for (const auto& p : parts.value()) {
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size())
      fail("a part outside the body", p.name);
    if (p.data.find(delimiter) != std::string_view::npos) fail("a part holding the delimiter");
  }

  // Built again with the same boundary: what a header carries unchanged reads back the same.
  // A delimiter that overlaps itself could begin inside a part's data: such boundaries are
  // left out.
  if (boundary->find('\r') != std::string::npos) return 0;
  std::vector<mp::OutPart> out;
  for (const auto& p : parts.value()) {
    if (!plain(p.name) || (p.filename && !plain(*p.filename))) return 0;
    if (p.filename && p.content_type && !plain_value(*p.content_type)) return 0;
    out.push_back({p.name, p.data, p.filename, p.content_type.value_or("")});
  }
  const auto built = mp::build(out, *boundary);
  const auto again = mp::parse(built, *boundary);
  if (!again) fail("a built body that does not read", again.error());
  if (again.value().size() != out.size()) fail("a built body with other parts", built);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& a = again.value()[i];
    const auto& o = out[i];
    if (a.name != o.name || a.filename != o.filename || a.data != o.data)
      fail("a built part read back otherwise", built);
    if (o.filename && a.content_type != (o.content_type.empty()
                                             ? std::string("application/octet-stream")
                                             : o.content_type))
      fail("a file's content type read back otherwise", built);
  }
  return 0;
}
