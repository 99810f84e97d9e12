// Small text helpers shared by the settings loader and the route layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeph {

std::string to_lower(std::string_view s);
std::string_view trim(std::string_view s);  // ASCII white space at both ends
// UTF-8 text without the white space characters of Unicode at both ends (the ASCII ones,
// the separators U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000). Bytes that are not well-formed UTF-8 count as text.
std::string_view trim_unicode(std::string_view s);
bool blank_unicode(std::string_view s);  // nothing but Unicode white space
// "1", "0", "true", "false", "yes", "no", "on", "off", "t", "f", "y", "n", any letter case,
// surrounding blanks ignored.
std::optional<bool> parse_bool_text(std::string_view s);
// Decimal integer text with an optional sign, surrounding blanks ignored.
std::optional<std::int64_t> parse_int_text(std::string_view s);
// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD (the replacement character), one for each such byte.
std::string valid_utf8(std::string_view s);
// The same repair with a replacement of the caller's choice. With `surrogates_whole`, a
// surrogate code point written in the three-byte form that CESU-8 and WTF-8 use
// (ED A0..BF 80..BF) counts as one unencodable code point and gets one replacement instead
// of one per byte.
std::string replace_invalid_utf8(std::string_view s, std::string_view replacement,
                                 bool surrogates_whole);
// Equality in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zeph
