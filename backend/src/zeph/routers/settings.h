// GET and PATCH "/settings": the user's six app settings.
#pragma once

namespace zeph {
struct App;
namespace routers {
void register_settings(App& app);
}
}  // namespace zeph
