// Two slow, plain replacers that the vocabulary tests, the fuzz target and the benchmark
// hold the trie-based VocabularyReplacer against:
// - `oracle`: the rules written out as they read: keys registered entry by entry, then at
//   each place where a match may start, every key tried in order (longest first, ties in
//   registration order), compared character by character.
// - `IcuRegexReplacer`: one case-insensitive ICU regular expression with one alternative per
//   key, in the same order, between "no word character" look-arounds.
// Both work on code points (ICU's UTF-16 strings), so they take valid UTF-8 only.
#pragma once

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeph/senses/vocabulary.h"

namespace vocabulary_reference {

using CodePoints = std::vector<UChar32>;
using Targets = std::vector<std::pair<std::string, std::string>>;  // key, term

inline CodePoints code_points(std::string_view utf8) {
  const auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  CodePoints out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(u.char32At(i));
  return out;
}

inline std::string utf8(const CodePoints& cps, std::size_t begin = 0,
                        std::size_t end = std::string::npos) {
  icu::UnicodeString u;
  for (std::size_t i = begin; i < std::min(end, cps.size()); ++i) u.append(cps[i]);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Unicode's word characters: the set ICU's "\w" stands for.
inline bool is_word(UChar32 c) {
  static const auto* const set = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* s = new icu::UnicodeSet(
        icu::UnicodeString(u"[\\p{Alphabetic}\\p{Mark}\\p{Nd}\\p{Pc}\\u200C\\u200D]"), status);
    if (U_FAILURE(status)) throw std::runtime_error("word set");
    s->freeze();
    return s;
  }();
  return set->contains(c);
}

inline bool is_separator(UChar32 c) {
  return c == '-' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

inline std::vector<CodePoints> words(const CodePoints& text) {
  std::vector<CodePoints> out(1);
  for (UChar32 c : text) {
    if (!is_separator(c)) {
      out.back().push_back(c);
    } else if (!out.back().empty()) {
      out.emplace_back();
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

inline std::string full_fold(const CodePoints& cps) {
  auto u = icu::UnicodeString::fromUTF8(utf8(cps));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

inline std::string key(const std::vector<CodePoints>& ws) {
  CodePoints joined;
  for (const auto& w : ws) {
    if (!joined.empty()) joined.push_back(' ');
    joined.insert(joined.end(), w.begin(), w.end());
  }
  return full_fold(joined);
}

inline std::string key(std::string_view text) { return key(words(code_points(text))); }

inline CodePoints trimmed(const CodePoints& text) {
  auto ws = [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), ws);
  auto e = std::find_if_not(text.rbegin(), text.rend(), ws).base();
  return b < e ? CodePoints(b, e) : CodePoints{};
}

// The keys and their terms, in registration order.
inline Targets register_keys(const std::vector<zeph::senses::VocabularyEntry>& entries) {
  Targets targets;
  auto add = [&](const std::vector<CodePoints>& ws, const std::string& term) {
    auto k = key(ws);
    for (const auto& t : targets) {
      if (t.first == k) return;
    }
    targets.emplace_back(k, term);
  };
  for (const auto& entry : entries) {
    const auto term_cps = trimmed(code_points(entry.term));
    const auto term = utf8(term_cps);
    const auto term_words = words(term_cps);
    if (term_words.empty()) continue;
    std::vector<std::string> variants{term};
    variants.insert(variants.end(), entry.sounds_like.begin(), entry.sounds_like.end());
    for (const auto& variant : variants) {
      const auto vw = words(code_points(variant));
      if (vw.empty()) continue;
      add(vw, term);
      if (full_fold(vw[0]) == full_fold(term_words[0])) continue;
      for (std::size_t k = 1; k < term_words.size(); ++k) {
        std::vector<CodePoints> expanded(term_words.begin(), term_words.begin() + k);
        expanded.insert(expanded.end(), vw.begin(), vw.end());
        add(expanded, term);
      }
    }
  }
  return targets;
}

// Registration order sorted by length in characters, longest first, stable.
inline std::vector<std::size_t> alternative_order(const Targets& targets) {
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return code_points(targets[a].first).size() > code_points(targets[b].first).size();
  });
  return order;
}

inline std::string term_for(const Targets& targets, const std::string& matched) {
  const auto k = key(matched);
  for (const auto& t : targets) {
    if (t.first == k) return t.second;
  }
  return matched;
}

inline std::string oracle(const Targets& targets, std::string_view text) {
  if (targets.empty() || text.empty()) return std::string(text);
  std::vector<std::vector<CodePoints>> keys;
  for (std::size_t i : alternative_order(targets))
    keys.push_back(words(code_points(targets[i].first)));
  const auto t = code_points(text);
  const std::size_t n = t.size();
  // Where the alternative (its words, in order) ends when it matches at `at`, else npos.
  auto match = [&](const std::vector<CodePoints>& alternative, std::size_t at) {
    std::size_t j = at;
    for (std::size_t w = 0; w < alternative.size(); ++w) {
      if (w > 0) {
        if (j == n || !is_separator(t[j])) return std::string::npos;
        while (j < n && is_separator(t[j])) ++j;
      }
      for (UChar32 c : alternative[w]) {
        if (j == n || static_cast<UChar32>(u_foldCase(t[j], U_FOLD_CASE_DEFAULT)) != c) {
          return std::string::npos;
        }
        ++j;
      }
    }
    return j;
  };
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = std::string::npos;
    if (i == 0 || !is_word(t[i - 1])) {
      for (const auto& alternative : keys) {
        const auto e = match(alternative, i);
        if (e != std::string::npos && (e == n || !is_word(t[e]))) {
          end = e;
          break;
        }
      }
    }
    if (end == std::string::npos) {
      out += utf8(t, i, i + 1);
      ++i;
    } else {
      out += term_for(targets, utf8(t, i, end));
      i = end;
    }
  }
  return out;
}

inline Targets targets_of(const zeph::senses::VocabularyReplacer& replacer) {
  Targets out;
  for (const auto& t : replacer.targets()) out.emplace_back(t.key, t.term);
  return out;
}

class IcuRegexReplacer {
 public:
  // How each key word is written into the expression: `literal` as one literal string (so
  // ICU compares it with full case folding of the text: "straße" matches "strasse"), or
  // `per_character` as one literal character after the other (simple case folding).
  enum class Words { literal, per_character };
  // How the run of separators between two words is written: "[\s\-]++" or "[\s\-]+". Both
  // match the same (a key word never starts with a separator, so giving back part of the run
  // never helps), but ICU gives every greedy loop a slot in each backtracking frame, and with
  // thousands of alternatives that makes the greedy form some fifty times slower.
  enum class Separators { possessive, greedy };

  IcuRegexReplacer(Targets targets, Words words_as, Separators separators = Separators::possessive)
      : targets_(std::move(targets)) {
    for (const auto& [k, term] : targets_) terms_.emplace(k, term);
    if (targets_.empty()) return;
    std::string pattern = "(?<!\\w)(?:";
    bool first_alternative = true;
    for (std::size_t i : alternative_order(targets_)) {
      if (!first_alternative) pattern += '|';
      first_alternative = false;
      bool first_word = true;
      for (const auto& w : words(code_points(targets_[i].first))) {
        if (!first_word)
          pattern += separators == Separators::possessive ? "[\\s\\-]++" : "[\\s\\-]+";
        first_word = false;
        for (UChar32 c : w) {
          char escaped[24];
          std::snprintf(escaped, sizeof escaped,
                        words_as == Words::literal ? "\\x{%X}" : "(?:\\x{%X})",
                        static_cast<unsigned>(c));
          pattern += escaped;
        }
      }
    }
    pattern += ")(?!\\w)";
    UErrorCode status = U_ZERO_ERROR;
    matcher_ = std::make_unique<icu::RegexMatcher>(icu::UnicodeString::fromUTF8(pattern),
                                                   UREGEX_CASE_INSENSITIVE, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  }

  std::string apply(std::string_view text) {
    if (!matcher_ || text.empty()) return std::string(text);
    const auto input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    matcher_->reset(input);
    icu::UnicodeString out;
    int32_t copied = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher_->find()) {
      const int32_t start = matcher_->start(status);
      const int32_t end = matcher_->end(status);
      out.append(input, copied, start - copied);
      std::string matched;
      input.tempSubStringBetween(start, end).toUTF8String(matched);
      const auto k = key(matched);
      const auto it = terms_.find(k);
      out.append(icu::UnicodeString::fromUTF8(it != terms_.end() ? it->second : matched));
      copied = end;
    }
    out.append(input, copied, input.length() - copied);
    std::string result;
    out.toUTF8String(result);
    return result;
  }

 private:
  Targets targets_;
  std::unordered_map<std::string, std::string> terms_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace vocabulary_reference
