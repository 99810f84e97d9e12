// Fuzz target: a stored vocabulary and a transcript text through parse_vocabulary, the
// replacer's registration and apply.
//
// Input: the vocabulary, a NUL byte, the text (no NUL: the whole input is both). A
// vocabulary that is not JSON is read as lines "term|variant|variant..." instead, so that
// inputs the JSON parser refuses still reach the replacer. Where both parts are valid UTF-8
// and small, the result must equal the plain oracle's.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "unit/backend/senses/vocabulary_reference.h"
#include "zeph/senses/vocabulary.h"

namespace {

namespace json = boost::json;
namespace ref = vocabulary_reference;
using zeph::senses::VocabularyReplacer;

json::value from_lines(std::string_view text) {
  json::array items;
  while (!text.empty()) {
    const auto line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    json::object item;
    json::array variants;
    std::string_view rest = line;
    bool first = true;
    while (true) {
      const auto piece = rest.substr(0, rest.find('|'));
      if (first) {
        item["term"] = piece;
      } else {
        variants.emplace_back(piece);
      }
      first = false;
      if (piece.size() == rest.size()) break;
      rest.remove_prefix(piece.size() + 1);
    }
    item["sounds_like"] = std::move(variants);
    items.emplace_back(std::move(item));
  }
  return items;
}

bool valid_utf8(std::string_view s) { return ref::utf8(ref::code_points(s)) == s; }

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& expected) {
  std::fprintf(stderr, "%s\n  got:      [%s]\n  expected: [%s]\n", what, got.c_str(),
               expected.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto vocabulary = input.substr(0, nul);
  const auto text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  boost::system::error_code ec;
  auto raw = json::parse(vocabulary, ec);
  if (ec) raw = from_lines(vocabulary);

  const auto entries = zeph::senses::parse_vocabulary(raw);
  const VocabularyReplacer replacer(entries);
  const auto out = replacer.apply(text);
  if (replacer.empty() && out != text)
    fail("an empty replacer changed the text", out, std::string(text));

  if (text.size() <= 512 && replacer.targets().size() <= 64 && valid_utf8(vocabulary) &&
      valid_utf8(text)) {
    const auto targets = ref::register_keys(entries);
    if (ref::targets_of(replacer) != targets) fail("other keys than the oracle's", "", "");
    const auto expected = ref::oracle(targets, text);
    if (out != expected) fail("apply differs from the oracle", out, expected);
  }
  return 0;
}
