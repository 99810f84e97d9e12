// The text side of the deep links: the sign-in callback test, the links of the start, the
// hand-over text of a second start and cutting text for log lines. Nothing here touches the
// shell's windows.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

#include "core/product.h"
#include "shell/deeplink.h"

namespace norvu::shell {

bool is_auth_callback(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  boost::urls::url url = *parsed;
  // WHATWG rules: scheme compared in lower case; an empty path of a URL with a host is "/".
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != core::kDeepLinkScheme) return false;
  if (!url.encoded_user().empty() || url.has_password()) return false;
  if (!url.has_authority() || url.host() != "auth") return false;
  return url.encoded_path() == "/callback";
}

namespace {

// The URL's text with its scheme in lower case; nothing when it does not parse.
std::optional<std::string> normalised_url(std::string_view text, std::string* scheme = nullptr) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url = *parsed;
  url.normalize_scheme();
  if (scheme) *scheme = std::string(url.scheme());
  return std::string(url.buffer());
}

}  // namespace

std::optional<std::string> opened_callback_link(std::string_view text) {
  if (!is_auth_callback(text)) return std::nullopt;
  auto link = normalised_url(text);
  if (!link || link->size() > kMaxLinkBytes) return std::nullopt;
  return link;
}

std::optional<std::vector<std::string>> start_deep_links(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  std::string scheme;
  auto link = normalised_url(args[1], &scheme);
  if (!link || scheme != core::kDeepLinkScheme) return std::nullopt;
  return std::vector<std::string>{std::move(*link)};
}

std::string join_handover(const std::string& cwd, const std::vector<std::string>& args) {
  std::string text = cwd;
  for (const auto& a : args) {
    text += '|';
    text += a;
  }
  return text;
}

void split_handover(std::string_view text, std::string& cwd, std::vector<std::string>& args) {
  args.clear();
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t bar = text.find('|', start);
    std::string piece(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (first)
      cwd = std::move(piece);
    else
      args.push_back(std::move(piece));
    first = false;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace norvu::shell
