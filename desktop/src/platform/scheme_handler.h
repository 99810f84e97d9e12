// Registers the program as the current user's handler of a URL scheme: a desktop entry
// "<id>.desktop" in the user's applications folder with MimeType=x-scheme-handler/<scheme>,
// and the default in the user's mimeapps.list. Written at every start; kept after the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace norvu::platform {

struct SchemeHandler {
  std::string scheme;      // "norvu-phone"
  std::string id;          // names the desktop entry
  std::string name;        // the entry's Name
  std::filesystem::path executable;
};

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> user_config_folder();

// The desktop entry's text; fails for a path that cannot stand in an Exec line.
Result<std::string> desktop_entry_text(const SchemeHandler& handler);

// mimeapps.list text with the scheme's default set to entry, every other line kept.
std::string set_default_handler(const std::string& mimeapps, const std::string& mime_type,
                                const std::string& entry);

// Writes both files under the given folders (applications/ under data_home).
Result<void> register_scheme_handler(const SchemeHandler& handler,
                                     const std::filesystem::path& data_home,
                                     const std::filesystem::path& config_home);

}  // namespace norvu::platform
