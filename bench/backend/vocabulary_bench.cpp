// Team vocabulary replacement on one transcript text of 200 words with a vocabulary of 500
// entries (about 2,400 keys once the leading words of the terms are added), through the
// trie-based VocabularyReplacer and, in the same run, through one case-insensitive ICU
// regular expression with one alternative per key: the words as literal strings with
// "[\s\-]++" between them (the baseline), the same with one literal character after the
// other (the form that compares exactly as the replacer does), and the baseline with greedy
// "[\s\-]+" separators. Prints the ratios at the end. Goal: under 50 µs and at least 50
// times faster than the regular expression.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/unit/backend/senses/vocabulary_reference.h"
#include "zeph/senses/vocabulary.h"

namespace {

using zeph::senses::VocabularyEntry;
using zeph::senses::VocabularyReplacer;
namespace ref = vocabulary_reference;

struct Data {
  std::vector<VocabularyEntry> entries;
  std::string transcript;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    static const std::vector<std::string> syllables = {
        "ka",   "lo",  "mi",  "ne",  "ru",  "sa",  "ti",  "vo",  "zen", "bar",
        "dor",  "fel", "gri", "hal", "jon", "kes", "lin", "mor", "nor", "pel",
        "quin", "rag", "sol", "tam", "ves", "wil", "yor", "zu"};
    auto word = [&] {
      std::string w;
      for (std::size_t n = 2 + pick(2); n > 0; --n) w += syllables[pick(syllables.size())];
      return w;
    };
    auto capitalized = [](std::string w) {
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
      return w;
    };
    auto phrase = [&](std::size_t words, bool capitals) {
      std::string p;
      for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) p += ' ';
        p += capitals ? capitalized(word()) : word();
      }
      return p;
    };
    std::vector<std::string> spellings;  // what the transcript may contain
    for (int e = 0; e < 500; ++e) {
      const std::size_t r = pick(10);
      const std::size_t term_words = r < 4 ? 1 : r < 8 ? 2 : 3;
      VocabularyEntry entry{phrase(term_words, true), {}};
      for (std::size_t v = 2 + pick(2); v > 0; --v) {
        // A quarter of the variants keep the term's first word (they are not expanded).
        auto variant = phrase(1 + pick(2), false);
        if (pick(4) == 0) variant = entry.term.substr(0, entry.term.find(' ')) + " " + variant;
        entry.sounds_like.push_back(variant);
        spellings.push_back(variant);
      }
      out.entries.push_back(std::move(entry));
    }
    static const std::vector<std::string> filler = {
        "the",     "a",       "we",     "you",   "they",     "it",   "is",    "was",     "will",
        "can",     "should",  "and",    "but",   "so",       "then", "call",  "meeting", "next",
        "week",    "about",   "order",  "price", "team",     "send", "over",  "the",     "contract",
        "yes",     "no",      "maybe",  "think", "that",     "this", "for",   "with",    "from",
        "client",  "project", "update", "today", "tomorrow", "okay", "right", "sure",    "number",
        "account", "email",   "follow", "up",    "delivery"};
    std::size_t words = 0;
    while (words < 200) {
      if (!out.transcript.empty()) out.transcript += ' ';
      if (words % 20 == 7) {
        auto s = spellings[pick(spellings.size())];
        if (pick(2) == 0) {
          for (auto& c : s) c = static_cast<char>(c == ' ' ? '-' : c - 'a' + 'A');
        }
        out.transcript += s;
        words += static_cast<std::size_t>(std::count(s.begin(), s.end(), ' ') +
                                          std::count(s.begin(), s.end(), '-') + 1);
      } else {
        out.transcript += filler[pick(filler.size())];
        if (words % 13 == 12) out.transcript += ',';
        if (words % 17 == 16) out.transcript += '.';
        ++words;
      }
    }
    return out;
  }();
  return d;
}

const VocabularyReplacer& replacer() {
  static const VocabularyReplacer r(data().entries);
  return r;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    VocabularyReplacer r(data().entries);
    benchmark::DoNotOptimize(r);
  }
  state.counters["keys"] = static_cast<double>(replacer().targets().size());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_ApplyTrie(benchmark::State& state) {
  const auto& r = replacer();
  for (auto _ : state) benchmark::DoNotOptimize(r.apply(data().transcript));
  state.counters["keys"] = static_cast<double>(r.targets().size());
  state.counters["bytes"] = static_cast<double>(data().transcript.size());
}
BENCHMARK(BM_ApplyTrie)->Unit(benchmark::kMicrosecond);

void apply_regex(
    benchmark::State& state, ref::IcuRegexReplacer::Words words_as,
    ref::IcuRegexReplacer::Separators separators = ref::IcuRegexReplacer::Separators::possessive) {
  ref::IcuRegexReplacer regex(ref::targets_of(replacer()), words_as, separators);
  const auto expected = replacer().apply(data().transcript);
  if (regex.apply(data().transcript) != expected) {
    state.SkipWithError("the regular expression gives another text");
    return;
  }
  if (expected == data().transcript) {
    state.SkipWithError("the transcript has nothing to replace");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(regex.apply(data().transcript));
}

void BM_ApplyIcuRegexLiteralWords(benchmark::State& state) {
  apply_regex(state, ref::IcuRegexReplacer::Words::literal);
}
BENCHMARK(BM_ApplyIcuRegexLiteralWords)->Unit(benchmark::kMicrosecond);

void BM_ApplyIcuRegexPerCharacter(benchmark::State& state) {
  apply_regex(state, ref::IcuRegexReplacer::Words::per_character);
}
BENCHMARK(BM_ApplyIcuRegexPerCharacter)->Unit(benchmark::kMicrosecond);

// The same as the literal form with "[\s\-]+" between words instead of "[\s\-]++".
void BM_ApplyIcuRegexGreedySeparators(benchmark::State& state) {
  apply_regex(state, ref::IcuRegexReplacer::Words::literal,
              ref::IcuRegexReplacer::Separators::greedy);
}
BENCHMARK(BM_ApplyIcuRegexGreedySeparators)->Unit(benchmark::kMillisecond);

// Prints as the console does, and keeps each benchmark's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred) {
        seconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds;
  if (s.count("BM_ApplyTrie")) {
    const double trie = s.at("BM_ApplyTrie");
    std::printf("\ntrie apply: %.1f us per 200-word text (goal: under 50 us)\n", trie * 1e6);
    for (const char* regex : {"BM_ApplyIcuRegexLiteralWords", "BM_ApplyIcuRegexPerCharacter",
                              "BM_ApplyIcuRegexGreedySeparators"}) {
      if (s.count(regex)) {
        std::printf("%s / trie: %.0fx (goal: at least 50x)\n", regex + 3, s.at(regex) / trie);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
