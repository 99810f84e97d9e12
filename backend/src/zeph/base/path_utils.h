// PATH enrichment: the usual per-machine and per-user program folders (and the Node version
// manager's default version) that exist and are missing from PATH are put in front of it.
#pragma once

#include <optional>
#include <string>

namespace zeph {

// The new PATH for the given old PATH, home folder and NVM_DIR; nothing when unchanged.
std::optional<std::string> enriched_path(const std::string& old_path, const std::string& home,
                                         const std::string& nvm_dir);
// Applies enriched_path to this process's PATH.
void enrich_path();

}  // namespace zeph
