// Team vocabulary: parsing the stored value, registering keys, replacing in transcript texts
// (held against the plain oracle and against ICU regular expressions on random inputs) and
// loading through the fetch seam.
#include "zeph/senses/vocabulary.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "unit/backend/senses/vocabulary_reference.h"
#include "unit/backend/signin/signin_test_util.h"

namespace zeph::senses {
namespace {

namespace asio = boost::asio;
namespace ref = vocabulary_reference;

VocabularyReplacer replacer_of(const std::string& vocabulary_json) {
  return VocabularyReplacer(parse_vocabulary(boost::json::parse(vocabulary_json)));
}

std::vector<std::string> keys_of(const VocabularyReplacer& r) {
  std::vector<std::string> out;
  for (const auto& t : r.targets()) out.push_back(t.key);
  return out;
}

struct Case {
  std::string text;
  std::string expected;
};

void expect_all(const VocabularyReplacer& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(r.apply(c.text), c.expected);
  }
}

TEST(Vocabulary, BlueHarborExample) {
  const auto r =
      replacer_of(R"([{"term": "Blue Harbor", "sounds_like": ["blue arbor", "harbour"]}])");
  EXPECT_EQ(keys_of(r),
            (std::vector<std::string>{"blue harbor", "blue arbor", "harbour", "blue harbour"}));
  expect_all(r, {
                    {"the BLUE-harbour team", "the Blue Harbor team"},
                    {"call harbour now", "call Blue Harbor now"},
                    {"blue  arbor", "Blue Harbor"},
                    {"harbours", "harbours"},
                    {"harbour's desk", "Blue Harbor's desk"},
                });
}

TEST(Vocabulary, WordsAndKeys) {
  struct WordsCase {
    std::string text;
    std::vector<std::string> words;
    std::string key;
  };
  const std::vector<WordsCase> cases = {
      {"  Blue -\tHarbor  ", {"Blue", "Harbor"}, "blue harbor"},
      {"Straße", {"Straße"}, "strasse"},
      {"İzmir", {"İzmir"}, "i\u0307zmir"},
      {"ΟΔΟΣ\u00A0ΣΟΦΙΑΣ", {"ΟΔΟΣ", "ΣΟΦΙΑΣ"}, "οδοσ σοφιασ"},
      {"\u3000a\u2028--b-\u0085c\n", {"a", "b", "c"}, "a b c"},
      {"ﬁle_2", {"ﬁle_2"}, "file_2"},
      {"a.b,c", {"a.b,c"}, "a.b,c"},
      {" - \t ", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(VocabularyReplacer::words(c.text), c.words);
    EXPECT_EQ(VocabularyReplacer::key(c.text), c.key);
  }
}

TEST(Vocabulary, CaseFoldingOfKeysAgainstSimpleFoldingOfTexts) {
  const auto r = replacer_of(R"([
      {"term": "Hauptstraße"},
      {"term": "İzmir"},
      {"term": "Σίσυφος"},
      {"term": "FinLux", "sounds_like": ["ﬁnlux"]},
      {"term": "Kelvin"}])");
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"hauptstrasse", "i\u0307zmir", "σίσυφοσ",
                                                  "finlux", "kelvin"}));
  expect_all(r, {
                    // Only spellings with the folded letters match a key that folding made longer.
                    {"HAUPTSTRASSE", "Hauptstraße"},
                    {"hauptstrasse", "Hauptstraße"},
                    {"hauptstraße", "hauptstraße"},
                    {"HAUPTSTRAẞE", "HAUPTSTRAẞE"},
                    {"i\u0307zmir", "İzmir"},
                    {"İZMİR", "İZMİR"},
                    {"izmir", "izmir"},
                    {"ızmir", "ızmir"},
                    // Capital, small and final sigma all fold to σ.
                    {"ΣΊΣΥΦΟΣ", "Σίσυφος"},
                    {"σίσυφος", "Σίσυφος"},
                    {"σίσυφοσ", "Σίσυφος"},
                    // The ligature is one character that no key character matches.
                    {"FINLUX", "FinLux"},
                    {"ﬁnlux", "ﬁnlux"},
                    // KELVIN SIGN folds simply to k.
                    {"\u212Aelvin", "Kelvin"},
                });
}

// Every ASCII letter folds, the first and the last of the alphabet too.
TEST(Vocabulary, EveryAsciiLetterFoldsFromAToZ) {
  std::string entries = "[";
  std::vector<std::pair<std::string, std::string>> cases;
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string term = std::string("q") + c + "x";
    const char upper = static_cast<char>(c - 'a' + 'A');
    entries += (c == 'a' ? "" : ",") + std::string(R"({"term": ")") + term + R"("})";
    cases.push_back({std::string("Q") + upper + "X", term});
    cases.push_back({std::string("q") + upper + "x", term});
    cases.push_back({term, term});
  }
  entries += R"(, {"term": "Azimut Zebra", "sounds_like": ["zz top"]}])";
  const auto r = replacer_of(entries);
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(r.apply(text), want);
  }
  expect_all(r, {
                    {"AZIMUT ZEBRA", "Azimut Zebra"},
                    {"azimut zebra", "Azimut Zebra"},
                    {"aZiMuT zEbRa", "Azimut Zebra"},
                    {"ZZ TOP", "Azimut Zebra"},
                    {"Zz Top", "Azimut Zebra"},
                });
}

TEST(Vocabulary, FirstRegistrationWins) {
  const auto r = replacer_of(R"([
      {"term": "Harbour Lights", "sounds_like": ["harbor"]},
      {"term": "Harbor Freight", "sounds_like": ["HARBOR", "harbour lights"]},
      {"term": "harbour  LIGHTS"}])");
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"harbour lights", "harbor", "harbour harbor",
                                                  "harbor freight", "harbor harbour lights"}));
  expect_all(r, {
                    {"a harbor", "a Harbour Lights"},
                    {"harbour-lights", "Harbour Lights"},
                    {"harbor freight", "Harbor Freight"},
                    {"harbor harbour lights", "Harbor Freight"},
                });
}

TEST(Vocabulary, PrefixExpansion) {
  // A variant that begins with the term's first word (in any letter case) is not expanded.
  const auto r = replacer_of(R"([
      {"term": "New York Times", "sounds_like": ["NEW yorktimes", "your times"]}])");
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"new york times", "new yorktimes", "your times",
                                                  "new your times", "new york your times"}));
  expect_all(r, {
                    {"the new york your times", "the New York Times"},
                    {"the new your times", "the New York Times"},
                    {"the your times", "the New York Times"},
                    {"new new yorktimes", "new New York Times"},
                });
}

TEST(Vocabulary, MatchesOnlyWholeWordsWithAnySeparators) {
  const auto r = replacer_of(R"([
      {"term": "Blue Harbor", "sounds_like": ["harbour"]},
      {"term": "New York", "sounds_like": []},
      {"term": "York Times", "sounds_like": []},
      {"term": "C++", "sounds_like": ["see plus plus"]},
      {"term": "ख", "sounds_like": ["क"]},
      {"term": ".NET", "sounds_like": ["dot net"]}])");
  expect_all(r, {
                    {"", ""},
                    {"nothing to change here", "nothing to change here"},
                    {"harbour_1 2harbour harbourx", "harbour_1 2harbour harbourx"},
                    {"(harbour), harbour. harbour!", "(Blue Harbor), Blue Harbor. Blue Harbor!"},
                    {"harbour-side", "Blue Harbor-side"},
                    {"blue \t-\u00A0\u3000 harbour", "Blue Harbor"},
                    {"blue\u2028harbour", "Blue Harbor"},
                    {"blue _ harbour", "blue _ Blue Harbor"},
                    {"blueharbour", "blueharbour"},
                    // A combining accent belongs to the word it follows.
                    {"harbou\u0301r harbour\u0301", "harbou\u0301r harbour\u0301"},
                    // Devanagari vowel signs are marks inside the word: no match in कि.
                    {"कि क", "कि ख"},
                    // The earlier match wins over a longer one that starts later.
                    {"new york times", "New York times"},
                    {"new york-york times", "New York-York Times"},
                    // A key may end in a non-word character; after it a word may not follow.
                    {"c++ and SEE-PLUS plus", "C++ and C++"},
                    {"c++x", "c++x"},
                    // A key may start with one too; before it a word may not stand, not even
                    // one that was just replaced.
                    {"a .net app, dot-net", "a .NET app, .NET"},
                    {"asp.net harbour.net", "asp.net Blue Harbor.net"},
                    // Bytes that are not UTF-8 pass through; the rest is still replaced.
                    {"\xff harbour \xc3", "\xff Blue Harbor \xc3"},
                });
}

TEST(Vocabulary, EmptyReplacerChangesNothing) {
  const VocabularyReplacer empty;
  EXPECT_TRUE(empty.empty());
  for (const std::string text : {"", "harbour", "\xff\xfe", "blue  harbor"}) {
    EXPECT_EQ(empty.apply(text), text);
  }
  EXPECT_TRUE(replacer_of(R"([{"term": " \t "}, {"term": "-"}])").empty());
}

TEST(Vocabulary, ParseSkipsWhatIsNotAnEntry) {
  struct ParseCase {
    std::string name;
    std::string json;
    std::vector<VocabularyEntry> expected;
  };
  const std::vector<ParseCase> cases = {
      {"object", R"({"term": "A"})", {}},
      {"text", R"("A")", {}},
      {"null", "null", {}},
      {"number", "7", {}},
      {"empty array", "[]", {}},
      {"items that are not objects", R"([1, "A", null, [], [{"term": "A"}]])", {}},
      {"term missing, not a text, blank",
       R"([{"sounds_like": ["a"]}, {"term": 3}, {"term": null}, {"term": ["A"]},
           {"term": ""}, {"term": " \t\n"}, {"term": "\u3000\u00a0"}])",
       {}},
      {"sounds_like not an array",
       R"([{"term": "A", "sounds_like": "a"}, {"term": "B", "sounds_like": {"x": "b"}},
           {"term": "C", "sounds_like": null}, {"term": "D"}])",
       {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}}},
      {"variants: texts kept untrimmed, blanks and others dropped",
       R"([{"term": " Blue Harbor ", "sounds_like": [" harbour ", "", "  ", 5, null,
                                                       ["x"], "blue-arbor", "\u2003"]}])",
       {{" Blue Harbor ", {" harbour ", "blue-arbor"}}}},
      {"extra keys ignored, order kept",
       R"([{"term": "B", "extra": 1}, "skip", {"term": "A", "sounds_like": ["a"]}])",
       {{"B", {}}, {"A", {"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_vocabulary(boost::json::parse(c.json)), c.expected);
  }
}

// The replacer takes the term of the trie node where a match ends instead of folding the
// matched text again. That is sound when every character whose simple folding is a fully
// folded character gives the same single character under full folding.
TEST(Vocabulary, SimpleFoldingIntoAFoldedKeyCharacterIsFullFolding) {
  int checked = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) continue;
    const UChar32 simple = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    icu::UnicodeString simple_full(simple);
    simple_full.foldCase(U_FOLD_CASE_DEFAULT);
    if (simple_full != icu::UnicodeString(simple)) continue;  // never in a key
    icu::UnicodeString full(c);
    full.foldCase(U_FOLD_CASE_DEFAULT);
    EXPECT_EQ(full, icu::UnicodeString(simple)) << "U+" << std::hex << c;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

TEST(Vocabulary, LoadWithoutTeamFetchesNothing) {
  int calls = 0;
  VocabularyFetch fetch = [&](std::string) -> asio::awaitable<boost::json::value> {
    ++calls;
    co_return boost::json::parse(R"([{"term": "A"}])");
  };
  for (const std::optional<std::string>& team :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto r = signin_test::run([&] { return load_team_vocabulary(team, fetch); });
    EXPECT_TRUE(r.empty());
  }
  EXPECT_EQ(calls, 0);
}

TEST(Vocabulary, LoadBuildsFromTheFetchedValue) {
  std::vector<std::string> asked;
  VocabularyFetch fetch = [&](std::string team) -> asio::awaitable<boost::json::value> {
    asked.push_back(team);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return boost::json::parse(
        R"([{"term": "Blue Harbor", "sounds_like": ["harbour"]}, "junk"])");
  };
  const auto r = signin_test::run([&] { return load_team_vocabulary("team-7", fetch); });
  EXPECT_EQ(asked, std::vector<std::string>{"team-7"});
  EXPECT_EQ(r.apply("call harbour now"), "call Blue Harbor now");
}

TEST(Vocabulary, LoadFailureGivesEmptyReplacerAndOneWarning) {
  struct FailCase {
    std::string name;
    VocabularyFetch fetch;
    std::string line;
  };
  const std::vector<FailCase> cases = {
      {"throws after waiting",
       [](std::string) -> asio::awaitable<boost::json::value> {
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw std::runtime_error("HTTP 503: Service Unavailable");
       },
       "warning | [vocabulary] failed to load team vocabulary: HTTP 503: Service Unavailable"},
      {"throws something that is not an exception",
       [](std::string) -> asio::awaitable<boost::json::value> {
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw 42;
       },
       "warning | [vocabulary] failed to load team vocabulary: unknown error"},
      {"no fetch given", VocabularyFetch{},
       "warning | [vocabulary] failed to load team vocabulary: bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signin_test::LogCapture log;
    const auto r = signin_test::run([&] { return load_team_vocabulary("team-7", c.fetch); });
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(log.has(c.line)) << log.text();
    const auto text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// Random vocabularies and texts from pieces chosen to meet the folding and boundary rules:
// letters whose full folding is longer (ß, ẞ, İ, ﬁ, ΐ, ŉ), dotless and dotted i, the three
// sigmas, KELVIN SIGN and long s, marks, digits of two scripts, underscores, other scripts,
// characters beyond the first plane, the whole ASCII alphabet in both cases, and all kinds of
// separators.
class RandomVocabulary {
 public:
  explicit RandomVocabulary(unsigned seed) : rng_(seed) {}

  std::string word() {
    static const std::vector<std::string> pieces = {
        "ka", "Ro",     "mi",      "st", "ss", "SS", "s", "ß",  "ẞ",       "İ", "ı",
        "i",  "I",      "i\u0307", "σ",  "ς",  "Σ",  "ﬁ", "fi", "FI",      "ſ", "\u212A",
        "k",  "\u212B", "å",       "д",  "Д",  "東", "क", "ि",  "e\u0301", "𝐀", "_",
        "7",  "٣",      "ǅ",       "ΐ",  "ŉ",  "ǰ",  "x", "'",  ".",       "+"};
    std::string w;
    for (int n = pick(1, 3); n > 0; --n) {
      // Now and then any ASCII letter, of either case.
      if (pick(0, 3) == 0)
        w += static_cast<char>(pick(0, 1) == 0 ? 'a' + pick(0, 25) : 'A' + pick(0, 25));
      else
        w += pieces[pick(0, pieces.size() - 1)];
    }
    return w;
  }

  std::string separator() {
    static const std::vector<std::string> seps = {
        " ", " ", " ", "  ", "-", " - ", "\t", "\u00A0", "\u3000", "\u2028", "--", "\u0085"};
    return seps[pick(0, seps.size() - 1)];
  }

  std::string phrase(const std::vector<std::string>& pool, int max_words) {
    std::string p;
    for (int n = pick(1, max_words); n > 0; --n) {
      if (!p.empty()) p += separator();
      p += pool[pick(0, pool.size() - 1)];
    }
    return p;
  }

  std::vector<VocabularyEntry> entries(const std::vector<std::string>& pool) {
    std::vector<VocabularyEntry> out;
    for (int n = pick(1, 6); n > 0; --n) {
      VocabularyEntry e{phrase(pool, 3), {}};
      if (pick(0, 5) == 0) e.term = " " + e.term + "\t";
      for (int v = pick(0, 3); v > 0; --v) e.sounds_like.push_back(phrase(pool, 3));
      out.push_back(std::move(e));
    }
    return out;
  }

  std::string text(const std::vector<std::string>& pool) {
    static const std::vector<std::string> others = {",", ".", "'",      "😀",      "!", "\u00B2",
                                                    "½", "(", "\u200D", "\u0301", "_"};
    std::string t;
    for (int n = pick(1, 14); n > 0; --n) {
      switch (pick(0, 5)) {
        case 0:
          t += word();
          break;
        case 1:
          t += others[pick(0, others.size() - 1)];
          break;
        default:
          t += recased(pool[pick(0, pool.size() - 1)]);
          break;
      }
      if (pick(0, 4) != 0) t += separator();
    }
    return t;
  }

  std::vector<std::string> pool() {
    std::vector<std::string> p;
    for (int n = pick(2, 8); n > 0; --n) p.push_back(word());
    return p;
  }

 private:
  int pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<int>(static_cast<int>(lo), static_cast<int>(hi))(rng_);
  }

  // The word as it stands, in full upper or lower case, in title case, or mixed letter by letter.
  std::string recased(const std::string& w) {
    auto u = icu::UnicodeString::fromUTF8(w);
    switch (pick(0, 4)) {
      case 0:
        break;
      case 1:
        u.toUpper();
        break;
      case 2:
        u.toLower();
        break;
      case 3:
        u.toTitle(nullptr);
        break;
      default: {
        icu::UnicodeString mixed;
        for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
          icu::UnicodeString c(u.char32At(i));
          if (pick(0, 1) == 0)
            c.toUpper();
          else
            c.toLower();
          mixed.append(c);
        }
        u = mixed;
      }
    }
    std::string out;
    u.toUTF8String(out);
    return out;
  }

  std::mt19937 rng_;
};

bool has_longer_full_folding(const std::string& text) {
  for (UChar32 c : ref::code_points(text)) {
    icu::UnicodeString full(c);
    full.foldCase(U_FOLD_CASE_DEFAULT);
    if (full != icu::UnicodeString(static_cast<UChar32>(u_foldCase(c, U_FOLD_CASE_DEFAULT)))) {
      return true;
    }
  }
  return false;
}

TEST(Vocabulary, DifferentialAgainstOracleAndIcuRegex) {
  RandomVocabulary random(20240611);
  int cases = 0;
  int replaced = 0;
  int literal_differences = 0;
  for (int vocabulary = 0; vocabulary < 400; ++vocabulary) {
    const auto pool = random.pool();
    const auto entries = random.entries(pool);
    const VocabularyReplacer fast(entries);
    const auto targets = ref::register_keys(entries);
    ASSERT_EQ(ref::targets_of(fast), targets);
    ref::IcuRegexReplacer per_character(targets, ref::IcuRegexReplacer::Words::per_character);
    ref::IcuRegexReplacer literal(targets, ref::IcuRegexReplacer::Words::literal);
    for (int t = 0; t < 10; ++t) {
      const auto text = random.text(pool);
      SCOPED_TRACE("text: \"" + text + "\"");
      const auto expected = ref::oracle(targets, text);
      ASSERT_EQ(fast.apply(text), expected);
      ASSERT_EQ(per_character.apply(text), expected);
      if (literal.apply(text) != expected) {
        // One literal string per word makes ICU fold the text fully ("straße" matches
        // "strasse"); that can only make a difference where such a character is present.
        EXPECT_TRUE(has_longer_full_folding(text));
        ++literal_differences;
      }
      replaced += expected != text;
      ++cases;
    }
  }
  RecordProperty("cases", cases);
  RecordProperty("replaced", replaced);
  RecordProperty("literal_regex_differences", literal_differences);
  std::printf("%d cases, %d with replacements, %d where ICU's literal-string regex folds fully\n",
              cases, replaced, literal_differences);
  EXPECT_GT(replaced, cases / 4);
  EXPECT_GT(literal_differences, 0);
}

}  // namespace
}  // namespace zeph::senses
