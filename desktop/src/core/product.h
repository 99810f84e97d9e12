// The compiled-in identity of the desktop program: names, version, identifier.
#pragma once

#include <string_view>

namespace norvu::core {

inline constexpr std::string_view kProductName = "Norvu Phone";
inline constexpr std::string_view kVersion = NORVU_APP_VERSION;
inline constexpr std::string_view kIdentifier = "com.norvu.phone";
// The calls' recordings folder, in the application data folder (unless APPDATA names another
// place for it).
inline constexpr std::string_view kRecordingsFolderName = "recordings";
inline constexpr std::string_view kExecutableName = "norvu_phone";
inline constexpr std::string_view kDescription = "Norvu Phone - Call Listener Desktop Application";
inline constexpr std::string_view kDeepLinkScheme = "norvu-phone";
inline constexpr std::string_view kDevPageUrl = "http://localhost:5173/";
inline constexpr unsigned short kDefaultBackendPort = 18741;
// The exit code of a start that cannot go on (the program's entry ends the process with it).
inline constexpr int kFatalExitCode = 101;

#ifdef NORVU_DEBUG_BUILD
inline constexpr bool kDebugBuild = true;
#else
inline constexpr bool kDebugBuild = false;
#endif

}  // namespace norvu::core
