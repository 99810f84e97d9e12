// The content-security policy that the shell sends with every embedded page file, and the
// names of the shell's own schemes and origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvu::shell {

// The application scheme that serves the embedded page, and its origin.
inline constexpr std::string_view kAppScheme = "norvu";
inline constexpr std::string_view kAppOrigin = "norvu://localhost";
inline constexpr std::string_view kIpcScheme = "norvu-ipc";
inline constexpr std::string_view kIpcOrigin = "norvu-ipc://localhost";
inline constexpr std::string_view kAssetScheme = "norvu-asset";

// The policy text with the given script hashes ("'sha256-...'") added to script-src.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

}  // namespace norvu::shell
