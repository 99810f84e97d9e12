// The dictation service's transcript messages: text frames holding the envelope
// {"type":"application","data":text}, whose "data" is itself the JSON text of
// {"type":"text","buffer":transcript,"status":"interim_user_input"|"recognized_user_input"}.
// A pure function, so the parsing is fuzzed on its own (fuzz/relay_envelope_fuzz.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zeph::senses {

// One message of the dictation service, as the read loop sees it.
struct DictationText {
  std::string text;                   // "buffer" ("" when absent or null)
  std::optional<std::string> status;  // "status" when it is a text
};
struct DictationSkip {};                  // not a transcript: read the next message
struct DictationMalformed {               // an envelope that is not an object: the read loop
  std::string error;                      // ends with this error
};
using DictationMessage = std::variant<DictationSkip, DictationText, DictationMalformed>;
// The two-level envelope {"type":"application","data":"{\"type\":\"text\",...}"}.
DictationMessage parse_dictation_message(std::string_view text);

}  // namespace zeph::senses
