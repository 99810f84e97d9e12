// Which addresses the shell hands to the desktop's default handler.
#include <glib.h>

#include "shell/shell.h"

namespace norvu::shell {

bool is_openable_url(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = url.substr(prefix.size());
    if (rest.empty()) return false;
    gunichar first = g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
    if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2)) return false;
    // A word character (letter, digit or underscore), then at least one more character.
    if (!(g_unichar_isalpha(first) || g_unichar_isdigit(first) || first == '_')) return false;
    std::size_t first_len = static_cast<std::size_t>(g_utf8_next_char(rest.data()) - rest.data());
    return rest.size() > first_len;
  }
  return false;
}

}  // namespace norvu::shell
