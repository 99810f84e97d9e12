// The desktop program's one diagnostic output: whole lines on standard error.
#pragma once

#include <string_view>

namespace norvu::core {

// Writes text and a line break to standard error in one write, so that lines from several
// threads do not interleave.
void eprintln(std::string_view text);

}  // namespace norvu::core
