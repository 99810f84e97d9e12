// libFuzzer target: the JSON object of a language model's reply (extract_json_object). Any
// input must come back as an object or a failure text, never crash, hang or read out of
// bounds; an object that comes back must serialise to JSON text that parses again as an
// object (not to the same value: the parser reads numbers to within one unit of the last
// place, so a double may change by that much).
//
// Build and run (clang with libFuzzer, from the repository's root):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -DBOOST_JSON_NO_LIB -Ibackend/src \
//     fuzz/extract_json_fuzz.cpp backend/src/zeph/llm/json_reply.cpp \
//     backend/src/zeph/base/text.cpp -lboost_json -o /tmp/extract_json_fuzz
//   mkdir -p /tmp/extract_json_corpus && /tmp/extract_json_fuzz -max_total_time=60 \
//     -max_len=4096 /tmp/extract_json_corpus fuzz/corpus/extract_json
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeph/llm/json_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto r = zeph::llm::extract_json_object(reply);
  if (r.ok()) {
    std::string text = boost::json::serialize(r.value());
    boost::system::error_code ec;
    auto again = boost::json::parse(text, ec);
    if (ec || !again.is_object() || again.as_object().size() != r.value().size()) std::abort();
  } else if (r.error().empty()) {
    std::abort();  // a failure always says why
  }
  return 0;
}
