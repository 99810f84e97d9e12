// Fuzz target: the links that reach the desktop program from outside (shell/deeplink.h): a
// second start's hand-over text and its arguments, URLs opened through the deep-link facility,
// the cut of an argument for its log line, and the shell's test of the addresses it opens in
// the desktop's default handler (is_openable_url).
//
// Input: a hand-over text "cwd|arg|arg..."; each piece is also taken as a URL.
//
// Checks: the hand-over text splits and joins back unchanged; a callback link has the
// "norvu-phone" scheme, host "auth", path "/callback" and no user information; the text handed
// to the page is the link with its scheme in lower case, at most kMaxLinkBytes, and a callback
// link again; a cut text is a prefix within the limit that splits no UTF-8 character; an
// openable address starts with one of the four prefixes and has more than one character after it.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "shell/deeplink.h"
#include "shell/shell.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void check_link(const std::string& text) {
  const bool callback = norvu::shell::is_auth_callback(text);
  if (callback) {
    auto url = boost::urls::parse_uri(text);
    if (!url) fail("a callback link that does not parse", text);
    if (!lower_equal(url->scheme(), "norvu-phone")) fail("a callback link of another scheme", text);
    if (url->has_userinfo() && (!url->encoded_user().empty() || url->has_password()))
      fail("a callback link with user information", text);
    if (url->host() != "auth" || url->encoded_path() != "/callback")
      fail("a callback link to another place", text);
  }
  const auto link = norvu::shell::opened_callback_link(text);
  if (link) {
    if (!callback) fail("a link handed on that is no callback link", text);
    if (link->size() > norvu::shell::kMaxLinkBytes) fail("a link over the limit", text);
    if (link->size() != text.size() || link->compare(0, 12, "norvu-phone:") != 0 ||
        link->compare(12, std::string::npos, text, 12, std::string::npos) != 0)
      fail("a link handed on otherwise than opened", *link);
    if (!norvu::shell::is_auth_callback(*link)) fail("a handed-on link that is no callback", *link);
  } else if (callback && text.size() <= norvu::shell::kMaxLinkBytes) {
    fail("a callback link not handed on", text);
  }

  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{120}}) {
    const std::string cut = norvu::shell::cut_utf8(text, max);
    if (cut.size() > max && cut.size() != text.size()) fail("a cut over the limit", text);
    if (text.compare(0, cut.size(), cut) != 0) fail("a cut that is no prefix", text);
    if (norvu::core::is_valid_utf8(text)) {
      if (!norvu::core::is_valid_utf8(cut)) fail("a cut inside a character", text);
      if (text.size() > max && cut.size() + 3 < max) fail("a cut of more than one character", text);
    }
  }

  if (norvu::shell::is_openable_url(text)) {
    std::size_t prefix = 0;
    for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
      if (text.compare(0, p.size(), p) == 0) prefix = p.size();
    if (prefix == 0) fail("an openable address of another kind", text);
    if (text.size() < prefix + 2) fail("an openable address without a target", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cwd;
  std::vector<std::string> args;
  norvu::shell::split_handover(input, cwd, args);
  if (norvu::shell::join_handover(cwd, args) != input) fail("the hand-over text changed", input);
  check_link(cwd);
  for (const auto& arg : args) check_link(arg);
  return 0;
}
