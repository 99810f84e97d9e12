// The service's small HTML pages (the incoming-call page, the sign-in result pages): one
// shared style and a builder.
#pragma once

#include <string>
#include <string_view>

namespace zeph::routers {

// Background #09090b, text #fafafa, the system UI font, one centred full-height column with
// no margin; class ok in #22c55e; paragraphs 14px in #a1a1aa with 8px above and below.
extern const std::string_view kPageStyle;

// A complete document. An empty title leaves the title element out; extra_css follows the
// shared style; script (may be empty) is placed at the end of the body.
std::string html_page(std::string_view title, std::string_view body_html,
                      std::string_view script = {}, std::string_view extra_css = {});

// &, <, >, " and ' written as character references.
std::string html_escape(std::string_view text);

}  // namespace zeph::routers
