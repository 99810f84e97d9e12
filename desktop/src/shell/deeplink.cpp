#include "shell/deeplink.h"

#include <boost/json.hpp>

#include <cstdio>

#include "core/log.h"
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

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string&) {
  bring_main_forward(shell);
  eprintln("[NorvuPhone][deeplink] single-instance fired with " + std::to_string(args.size()) +
           " args");
  for (std::size_t i = 0; i < args.size(); ++i)
    eprintln(core::log_line("[NorvuPhone][deeplink]   arg[{}]={}",
                            {std::to_string(i), cut_utf8(args[i], 120)}));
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
    auto link = opened_callback_link(u);
    if (!link) continue;
    const std::string& text = *link;
    eprintln("[NorvuPhone][deeplink] on_open_url emitting (" + std::to_string(text.size()) +
             " bytes)");
    send_callback(shell, text);
  }
}

}  // namespace norvu::shell
