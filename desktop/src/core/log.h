// The desktop program's one diagnostic output: whole lines on standard error, and the form in
// which outside values (start arguments, paths from the environment, peers' texts) go into
// them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace norvu::core {

// Writes text and a line break to standard error in one write, so that lines from several
// threads do not interleave.
void eprintln(std::string_view text);

// An outside value as it may appear inside a log line: control characters (C0, DEL and C1;
// line breaks and NUL among them) and the Unicode line and paragraph separators are written
// as escapes ("\n", "\r", "\t", "\x00", "\u0085", "\u2028"), so that no value ends a line or
// forges one. Everything else is unchanged.
std::string log_safe(std::string_view value);

// A log line from a fixed pattern: each "{}" is replaced by the next value, written with
// log_safe; a "{}" without a value is left as it is.
std::string log_line(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace norvu::core
