// GET "/" (liveness) and GET, POST "/api/phone/inbound" (the incoming-call trigger).
#pragma once

#include <string>

namespace zeph {
struct App;
namespace routers {
void register_root(App& app);
void register_phone(App& app);
// The page that GET "/api/phone/inbound" answers.
extern const std::string kSuccessHtml;
}  // namespace routers
}  // namespace zeph
