// libFuzzer target: the dictation service's transcript envelope as the relay's read loop
// parses it (parse_dictation_message). Any input must give exactly one of skip, transcript or
// malformed, never crash, hang or read out of bounds; a malformed one always says why; and a
// transcript written back into a well-formed envelope must parse to the same text and status.
//
// Build and run (clang with libFuzzer, from the repository's root):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -DBOOST_JSON_NO_LIB -Ibackend/src \
//     fuzz/relay_envelope_fuzz.cpp backend/src/zeph/senses/dictation_message.cpp \
//     -lboost_json -o /tmp/relay_envelope_fuzz
//   mkdir -p /tmp/relay_envelope_corpus && /tmp/relay_envelope_fuzz -max_total_time=60 \
//     -max_len=4096 /tmp/relay_envelope_corpus fuzz/corpus/relay_envelope
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeph/senses/dictation_message.h"

namespace json = boost::json;
using namespace zeph::senses;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_dictation_message(message);
  if (auto* bad = std::get_if<DictationMalformed>(&parsed)) {
    if (bad->error.empty()) std::abort();
  } else if (auto* t = std::get_if<DictationText>(&parsed)) {
    json::object inner{{"type", "text"}, {"buffer", t->text}};
    if (t->status) inner["status"] = *t->status;
    json::object outer{{"type", "application"}, {"data", json::serialize(inner)}};
    auto again = parse_dictation_message(json::serialize(outer));
    auto* u = std::get_if<DictationText>(&again);
    if (!u || u->text != t->text || u->status != t->status) std::abort();
  }
  return 0;
}
