#include "zeph/routers/pages.h"

namespace zeph::routers {

const std::string_view kPageStyle =
    "body { background: #09090b; color: #fafafa; font-family: system-ui, -apple-system, \"Segoe "
    "UI\", Roboto, "
    "sans-serif; margin: 0; min-height: 100vh; display: flex; flex-direction: column; align-items: "
    "center; "
    "justify-content: center; }\n"
    ".ok { color: #22c55e; }\n"
    "p { font-size: 14px; color: #a1a1aa; margin: 8px 0; }\n";

std::string html_page(std::string_view title, std::string_view body_html, std::string_view script,
                      std::string_view extra_css) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  if (!title.empty()) out += "<title>" + html_escape(title) + "</title>\n";
  out += "<style>\n";
  out += kPageStyle;
  out += extra_css;
  out += "</style>\n</head>\n<body>\n";
  out += body_html;
  if (!script.empty()) {
    out += "<script>";
    out += script;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zeph::routers
