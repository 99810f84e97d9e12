// Text rules every layer shares: the UTF-8 check and the quoted form of names in messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvu::core {

// True when the bytes are well-formed UTF-8 (and shorter than 2 GiB).
bool is_valid_utf8(std::string_view text);

// Enclosed in double quotes; backslash and double quote escaped with a backslash; tab, CR and
// LF as \t, \r, \n; other non-printable characters as \u{hex}; bytes that are not UTF-8 as
// \xNN.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);

}  // namespace norvu::core
