#include "shell/csp.h"

#include <initializer_list>

namespace norvu::shell {

namespace {

#ifndef NORVU_CSP_FONT_CSS_HOST
#define NORVU_CSP_FONT_CSS_HOST "https://fonts.styles.example"
#define NORVU_CSP_FONT_FILE_HOST "https://fonts.files.example"
#define NORVU_CSP_LOGO_CDN "https://logos.cdn.example"
#define NORVU_CSP_ICON_CDN "https://icons.cdn.example"
#define NORVU_CSP_BLOB_STORE "https://updates.blob.example"
#endif

void directive(std::string& out, std::string_view name, std::initializer_list<std::string> sources,
               const std::vector<std::string>& extra = {}) {
  if (!out.empty()) out += "; ";
  out += name;
  for (const auto& s : sources) (out += ' ') += s;
  for (const auto& s : extra) (out += ' ') += s;
}

}  // namespace

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  const std::string app_scheme = std::string(kAppScheme) + ":";
  const std::string ipc_scheme = std::string(kIpcScheme) + ":";
  const std::string asset_scheme = std::string(kAssetScheme) + ":";
  const std::string app_origin(kAppOrigin), ipc_origin(kIpcOrigin);
  const std::string backend_http = "http://127.0.0.1:18741", backend_ws = "ws://127.0.0.1:18741";
  const std::string dev_http = "http://localhost:5173", dev_ws = "ws://localhost:5173";
  const std::string maker_https = std::string("https://*.") + NORVU_WEB_DOMAIN;
  const std::string maker_wss = std::string("wss://*.") + NORVU_WEB_DOMAIN;
  const std::string font_css = NORVU_CSP_FONT_CSS_HOST, font_files = NORVU_CSP_FONT_FILE_HOST;

  std::string csp;
  directive(csp, "default-src",
            {"'self'", "'unsafe-inline'", "data:", "blob:", app_scheme, ipc_scheme, asset_scheme,
             app_origin, ipc_origin, dev_http, dev_ws, backend_http, backend_ws, maker_https,
             maker_wss, font_css, font_files, NORVU_CSP_LOGO_CDN, NORVU_CSP_ICON_CDN});
  directive(csp, "connect-src",
            {"'self'", ipc_scheme, ipc_origin, app_scheme, app_origin, backend_http, backend_ws,
             maker_https, maker_wss, NORVU_CSP_BLOB_STORE, dev_http, dev_ws});
  directive(csp, "script-src",
            {"'self'", "'unsafe-inline'", "'unsafe-eval'", dev_http, app_origin, app_scheme,
             ipc_scheme},
            script_hashes);
  directive(csp, "style-src", {"'self'", "'unsafe-inline'", font_css});
  directive(csp, "font-src", {"'self'", "data:", font_files});
  directive(csp, "img-src",
            {"'self'", "data:", "blob:", "https:", backend_http, dev_http, asset_scheme, app_scheme});
  directive(csp, "media-src", {"'self'", "data:", "blob:", "https:", backend_http});
  directive(csp, "frame-src", {"'self'", "http://localhost:*", "http://127.0.0.1:*", "https:"});
  directive(csp, "object-src", {"'none'"});
  directive(csp, "base-uri", {"'self'"});
  directive(csp, "form-action", {"'self'"});
  return csp;
}

}  // namespace norvu::shell
