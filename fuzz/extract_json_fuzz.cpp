// libFuzzer target: the JSON object of a language model's reply (extract_json_object). Any
// input must come back as an object or a failure text, never crash, hang or read out of
// bounds; an object that comes back, written with the service's own JSON writer (the one
// every answer goes through), must parse again as an object of the same size (not to the
// same value: the parser reads numbers to within one unit of the last place, so a double
// may change by that much, and a number too large for a double is written as null).
//
// Built and run by fuzz/run.sh with the other targets.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeph/base/json_text.h"
#include "zeph/llm/json_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto r = zeph::llm::extract_json_object(reply);
  if (r.ok()) {
    std::string text = zeph::json_compact(r.value());
    boost::system::error_code ec;
    auto again = boost::json::parse(text, ec);
    if (ec || !again.is_object() || again.as_object().size() != r.value().size()) std::abort();
  } else if (r.error().empty()) {
    std::abort();  // a failure always says why
  }
  return 0;
}
