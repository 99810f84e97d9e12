// The "norvu-phone" links that reach the running program: the sign-in callback test, the
// second start's hand-over text, and the handlers that bring window "main" forward and hand
// callback links to the page as "deep-link-auth-callback".
//
// Threading: the handlers run on the event-loop thread (they touch the Shell's windows).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvu::shell {

class Shell;

inline constexpr std::size_t kMaxLinkBytes = 8192;

// True for a URL text that parses as norvu-phone://auth/callback with no user or password.
// Port, query and fragment are not looked at; the length limit is the caller's.
bool is_auth_callback(std::string_view url);

// The text handed to the page for a URL opened through the deep-link facility: the URL with
// its scheme in lower case, when it is a callback link of at most kMaxLinkBytes.
std::optional<std::string> opened_callback_link(std::string_view url);

// The deep-link facility's current URLs for a start with `args` (program path first): the
// one argument after the path, as a normalised URL text, when it is a URL of the program's
// own scheme; nothing for any other start. The page reads them with deepLink.getCurrent().
std::optional<std::vector<std::string>> start_deep_links(const std::vector<std::string>& args);

// The hand-over text of a second start: "cwd|arg|arg...".
std::string join_handover(const std::string& cwd, const std::vector<std::string>& args);
// Splits at every "|": the first piece is the working directory, the rest the arguments.
void split_handover(std::string_view text, std::string& cwd, std::vector<std::string>& args);

// Cuts text to at most max bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t max);

// The running instance's answer to a second start (args: program path first).
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// URLs opened through the deep-link facility.
void on_open_url(Shell& shell, const std::vector<std::string>& urls);

}  // namespace norvu::shell
