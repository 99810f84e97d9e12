#include "zeph/base/path_utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "zeph/base/text.h"

namespace zeph {
namespace fs = std::filesystem;

std::optional<std::string> enriched_path(const std::string& old_path, const std::string& home,
                                         const std::string& nvm_dir) {
  std::vector<std::string> candidates;
#ifdef __APPLE__
  candidates = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"};
#else
  candidates = {"/usr/local/bin", "/usr/local/sbin", "/snap/bin"};
#endif
  if (!home.empty()) candidates.push_back((fs::path(home) / ".local" / "bin").string());

  // The Node version manager's default version, first.
  try {
    fs::path nvm = !nvm_dir.empty() ? fs::path(nvm_dir) : fs::path(home) / ".nvm";
    std::ifstream in(nvm / "alias" / "default");
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string version(trim(ss.str()));
      auto bin = nvm / "versions" / "node" / ("v" + version) / "bin";
      std::error_code ec;
      if (!version.empty() && fs::is_directory(bin, ec))
        candidates.insert(candidates.begin(), bin.string());
    }
  } catch (...) {
  }

  std::vector<std::string> entries;
  std::string_view rest = old_path;
  while (true) {
    auto colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string prefix;
  for (auto& c : candidates) {
    bool present = false;
    for (auto& e : entries)
      if (e == c) present = true;
    std::error_code ec;
    if (present || !fs::is_directory(c, ec)) continue;
    entries.push_back(c);  // a candidate listed twice goes in once
    prefix += (prefix.empty() ? "" : ":") + c;
  }
  if (prefix.empty()) return std::nullopt;
  return prefix + ":" + old_path;
}

void enrich_path() {
  auto get = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  if (auto p = enriched_path(get("PATH"), get("HOME"), get("NVM_DIR")))
    ::setenv("PATH", p->c_str(), 1);
}

}  // namespace zeph
