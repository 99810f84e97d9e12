#include "zeph/senses/vocabulary.h"

#include "zeph/base/log.h"
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <span>
#include <unordered_set>
#include <utility>

namespace zeph::senses {

namespace {

namespace json = boost::json;

// The code point at text[i], advancing i past it. Malformed bytes read as U+FFFD, the way
// ICU's own conversions read them.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) {
    ++i;
    return first;
  }
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  std::int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(s, j, length, c);
  i += static_cast<std::size_t>(j);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  return table;
}();

// Unicode's word characters, as ICU's regex "\w" has them.
bool is_word(char32_t c) {
  if (c < 0x80) return kAsciiWord[c];
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || c == 0x200C ||
         c == 0x200D;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_separator(char32_t c) { return c == '-' || is_white_space(c); }

// Simple case folding: one character to one character.
char32_t simple_fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Full case folding of a whole text (it may change its length: "ß" gives "ss").
std::string full_fold(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(text, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string join(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::vector<VocabularyEntry> parse_vocabulary(const json::value& raw) {
  std::vector<VocabularyEntry> entries;
  const auto* items = raw.if_array();
  if (items == nullptr) return entries;
  for (const auto& item : *items) {
    const auto* object = item.if_object();
    if (object == nullptr) continue;
    const auto* term_value = object->if_contains("term");
    const auto* term = term_value != nullptr ? term_value->if_string() : nullptr;
    if (term == nullptr || is_blank(*term)) continue;
    VocabularyEntry entry{std::string(*term), {}};
    if (const auto* sounds = object->if_contains("sounds_like")) {
      if (const auto* variants = sounds->if_array()) {
        for (const auto& variant : *variants) {
          const auto* text = variant.if_string();
          if (text != nullptr && !is_blank(*text)) entry.sounds_like.emplace_back(*text);
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> VocabularyReplacer::words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool separator = is_separator(next_code_point(text, i));
    if (separator && in_word) out.emplace_back(text.substr(word_start, at - word_start));
    if (!separator && !in_word) word_start = at;
    in_word = !separator;
  }
  if (in_word) out.emplace_back(text.substr(word_start));
  return out;
}

std::string VocabularyReplacer::key(std::string_view text) { return full_fold(join(words(text))); }

VocabularyReplacer::VocabularyReplacer(const std::vector<VocabularyEntry>& entries) {
  std::unordered_set<std::string> registered;
  const auto add = [&](std::span<const std::string> key_words, std::string_view term) {
    auto k = full_fold(join(key_words));
    if (registered.insert(k).second) targets_.push_back({std::move(k), std::string(term)});
  };

  for (const auto& entry : entries) {
    const auto term = trim(entry.term);
    const auto term_words = words(term);
    if (term_words.empty()) continue;
    const auto term_first = full_fold(term_words.front());

    std::vector<std::string_view> variants{term};
    variants.insert(variants.end(), entry.sounds_like.begin(), entry.sounds_like.end());
    for (const auto variant : variants) {
      const auto variant_words = words(variant);
      if (variant_words.empty()) continue;
      add(variant_words, term);
      if (full_fold(variant_words.front()) == term_first) continue;
      // A transcript often has the term's leading words right before the misheard one:
      // register those too, so they are replaced together instead of being doubled.
      for (std::size_t k = 1; k < term_words.size(); ++k) {
        std::vector<std::string> expanded(term_words.begin(), term_words.begin() + k);
        expanded.insert(expanded.end(), variant_words.begin(), variant_words.end());
        add(expanded, term);
      }
    }
  }
  build_trie();
}

void VocabularyReplacer::build_trie() {
  if (targets_.empty()) return;
  struct Building {
    std::map<char32_t, std::uint32_t> children;
    std::int32_t separator_child = -1;
    std::int32_t target = -1;
  };
  std::vector<Building> building(1);
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    const std::string_view k = targets_[t].key;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < k.size();) {
      const char32_t c = next_code_point(k, i);
      const auto fresh = static_cast<std::uint32_t>(building.size());
      if (c == ' ') {
        if (building[node].separator_child < 0) {
          building[node].separator_child = static_cast<std::int32_t>(fresh);
          building.emplace_back();
        }
        node = static_cast<std::uint32_t>(building[node].separator_child);
      } else {
        auto [it, inserted] = building[node].children.try_emplace(c, fresh);
        if (inserted) building.emplace_back();
        node = it->second;
      }
    }
    building[node].target = static_cast<std::int32_t>(t);
  }

  nodes_.resize(building.size());
  for (std::size_t n = 0; n < building.size(); ++n) {
    auto& node = nodes_[n];
    node.first_edge = static_cast<std::uint32_t>(edges_.size());
    node.edge_count = static_cast<std::uint32_t>(building[n].children.size());
    node.separator_child = building[n].separator_child;
    node.target = building[n].target;
    for (const auto& [c, child] : building[n].children) edges_.push_back({c, child});
  }
}

std::int32_t VocabularyReplacer::child(std::uint32_t node, char32_t folded) const {
  const auto& n = nodes_[node];
  const auto* first = edges_.data() + n.first_edge;
  const auto* last = first + n.edge_count;
  const auto* it =
      std::lower_bound(first, last, folded, [](const Edge& e, char32_t c) { return e.folded < c; });
  return (it != last && it->folded == folded) ? static_cast<std::int32_t>(it->child) : -1;
}

// The keys that match at `start` all lie on one path of the trie (a text character either
// is a separator or folds to one character), and a key deeper on that path is longer. So
// trying the keys longest first, as the rules say, comes down to keeping the deepest key
// whose end is followed by no word character.
std::optional<VocabularyReplacer::Match> VocabularyReplacer::match_at(std::string_view text,
                                                                      std::size_t start) const {
  std::optional<Match> best;
  std::uint32_t node = 0;
  std::size_t pos = start;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = next_code_point(text, next);
    if (is_separator(c)) {
      const auto sep = nodes_[node].separator_child;
      if (sep < 0) break;
      pos = next;
      while (pos < text.size()) {
        std::size_t after = pos;
        if (!is_separator(next_code_point(text, after))) break;
        pos = after;
      }
      node = static_cast<std::uint32_t>(sep);
      continue;
    }
    const auto found = child(node, simple_fold(c));
    if (found < 0) break;
    node = static_cast<std::uint32_t>(found);
    pos = next;
    if (const auto target = nodes_[node].target; target >= 0) {
      std::size_t after = pos;
      if (pos == text.size() || !is_word(next_code_point(text, after))) {
        best = Match{pos, target, is_word(c)};
      }
    }
  }
  return best;
}

std::string VocabularyReplacer::apply(std::string_view text) const {
  if (nodes_.empty() || text.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  bool after_word = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!after_word) {
      if (const auto m = match_at(text, i)) {
        // The term is the one registered for the matched text's own key: each matched
        // character folds simply to a character of a folded key, and for those characters
        // full folding gives that same single character, so the text's key is this one.
        out.append(text.substr(copied, i - copied));
        out.append(targets_[static_cast<std::size_t>(m->target)].term);
        i = copied = m->end;
        after_word = m->ends_in_word;
        continue;
      }
    }
    after_word = is_word(next_code_point(text, i));
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

boost::asio::awaitable<VocabularyReplacer> load_team_vocabulary(std::optional<std::string> team_id,
                                                                VocabularyFetch fetch) {
  if (!team_id || team_id->empty()) co_return VocabularyReplacer{};
  std::string error;
  try {
    const auto raw = co_await fetch(*team_id);
    co_return VocabularyReplacer(parse_vocabulary(raw));
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  SPDLOG_WARN("[vocabulary] failed to load team vocabulary: {}", error);
  co_return VocabularyReplacer{};
}

}  // namespace zeph::senses
