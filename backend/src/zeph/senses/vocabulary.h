// A team's vocabulary corrections for transcript texts: the format the team administration
// stores ("term" plus the "sounds_like" spellings the dictation engine writes instead), the
// replacer that turns those spellings back into the team's terms, and its loading.
//
// Matching rules of the replacer (the same at every call, for every text):
// - A key is a spelling's words joined by single blanks and fully case-folded (ICU, default
//   folding: "Straße" gives "strasse", "İ" gives "i" + U+0307).
// - A text character matches a key character when its simple case folding (one character to
//   one character) equals it. So "STRASSE" matches the key "strasse" but "straße" does not,
//   and "ﬁ" (one ligature character) never matches "fi".
// - Between two words of a key the text may hold any run of one or more separators: Unicode
//   white space (the White_Space property) and "-".
// - A match never starts or ends inside a word: the characters just before and just after it
//   must not be word characters. Word characters are Unicode's (those of ICU's regex "\w"):
//   Alphabetic, Mark, Decimal_Number, Connector_Punctuation (which holds "_") and the two join
//   controls U+200C, U+200D. Marks count so that a key never ends in front of an accent or a
//   vowel sign that belongs to the word it is part of.
// - The text is scanned from left to right; at each place where a match may start, the
//   longest key (in characters) that matches there wins and the scan goes on after it.
//
// Threading: a replacer never changes after it is built; `apply` may run on any thread, on
// many at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeph::senses {

struct VocabularyEntry {
  std::string term;                      // as stored (not trimmed)
  std::vector<std::string> sounds_like;  // as stored, in order; blank ones already left out

  bool operator==(const VocabularyEntry&) const = default;
};

// The entries of a stored vocabulary: a JSON array of {"term": text, "sounds_like": [text]}.
// Anything else is skipped without a word: a value that is not an array gives no entries; an
// item that is not an object or whose "term" is not a text that is non-blank after trimming
// is left out; "sounds_like" keeps its non-blank texts, untrimmed, and is empty when it is not
// an array.
std::vector<VocabularyEntry> parse_vocabulary(const boost::json::value& raw);

class VocabularyReplacer {
 public:
  struct Target {
    std::string key;   // folded spelling, words joined by single blanks
    std::string term;  // the entry's term, trimmed
  };

  VocabularyReplacer() = default;  // replaces nothing
  explicit VocabularyReplacer(const std::vector<VocabularyEntry>& entries);

  // The text's words: without surrounding white space, split at every run of white space and
  // hyphens, empty pieces dropped.
  static std::vector<std::string> words(std::string_view text);
  // The words of the text joined by single blanks, fully case-folded.
  static std::string key(std::string_view text);

  // The text with every match replaced by its key's term; everything between matches, and
  // bytes that are not valid UTF-8, come back as they were.
  std::string apply(std::string_view text) const;

  // Every key with its term, in the order of registration (a key is registered once: the
  // first entry that produces it keeps it).
  const std::vector<Target>& targets() const { return targets_; }
  bool empty() const { return targets_.empty(); }

 private:
  // A trie over the folded keys: one edge per key character, and one separator edge for the
  // blank between two words, which takes a whole run of separators in the text.
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int32_t separator_child = -1;
    std::int32_t target = -1;  // index into targets_ where a key ends here
  };
  struct Edge {
    char32_t folded;
    std::uint32_t child;
  };
  struct Match {
    std::size_t end;
    std::int32_t target;
    bool ends_in_word;
  };

  void build_trie();
  std::int32_t child(std::uint32_t node, char32_t folded) const;
  std::optional<Match> match_at(std::string_view text, std::size_t start) const;

  std::vector<Target> targets_;
  std::vector<Node> nodes_;  // nodes_[0] is the root; empty when there are no keys
  std::vector<Edge> edges_;  // each node's edges together, sorted by character
};

// Fetches a team's stored vocabulary value (the hosted database's "vocabulary" column); any
// failure (not signed in, network, HTTP status, unreadable answer) is thrown as an exception
// whose what() is the error text.
using VocabularyFetch =
    std::function<boost::asio::awaitable<boost::json::value>(std::string team_id)>;

// The replacer for a team. Without a team id (absent or empty) it is empty and nothing is
// fetched. It never fails: when the fetch throws, the warning
// "[vocabulary] failed to load team vocabulary: {error}" is logged and the replacer is empty.
boost::asio::awaitable<VocabularyReplacer> load_team_vocabulary(std::optional<std::string> team_id,
                                                                VocabularyFetch fetch);

}  // namespace zeph::senses
