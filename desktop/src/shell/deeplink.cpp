#include "shell/deeplink.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdio>

#include "core/log.h"
#include "core/product.h"
#include "shell/shell.h"

namespace norvu::shell {

using core::eprintln;

namespace {

// Link order: un-minimise, set focus, show. A missing window skips this step.
void bring_main_forward(Shell& shell) { (void)shell.bring_forward("main", false); }

void send_callback(Shell& shell, const std::string& text) {
  if (auto handle = shell.app_handle())
    (void)handle->emit_all("deep-link-auth-callback", boost::json::value(text));
}

}  // namespace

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
    if (first) cwd = std::move(piece);
    else args.push_back(std::move(piece));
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

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string&) {
  bring_main_forward(shell);
  eprintln("[NorvuPhone][deeplink] single-instance fired with " + std::to_string(args.size()) +
           " args");
  for (std::size_t i = 0; i < args.size(); ++i)
    eprintln("[NorvuPhone][deeplink]   arg[" + std::to_string(i) + "]=" + cut_utf8(args[i], 120));
  bool found = false;
  for (const auto& arg : args) {
    if (arg.size() > kMaxLinkBytes || !is_auth_callback(arg)) continue;
    found = true;
    eprintln("[NorvuPhone][deeplink] emitting deep-link-auth-callback (" +
             std::to_string(arg.size()) + " bytes)");
    send_callback(shell, arg);
  }
  if (!found) eprintln("[NorvuPhone][deeplink] no valid norvu-phone://auth/callback found in args");
}

void on_open_url(Shell& shell, const std::vector<std::string>& urls) {
  bring_main_forward(shell);
  eprintln("[NorvuPhone][deeplink] on_open_url fired with " + std::to_string(urls.size()) +
           " url(s)");
  for (const auto& u : urls) {
    if (!is_auth_callback(u)) continue;
    auto parsed = boost::urls::parse_uri(u);
    boost::urls::url url = *parsed;
    url.normalize_scheme();
    std::string text(url.buffer());
    if (text.size() > kMaxLinkBytes) continue;
    eprintln("[NorvuPhone][deeplink] on_open_url emitting (" + std::to_string(text.size()) +
             " bytes)");
    send_callback(shell, text);
  }
}

}  // namespace norvu::shell
