// Placeholder until the capture health records are built.
#include "recap/capture_health.h"

namespace norvu::recap {

void emit_capture_health(const app::AppHandlePtr&, std::string_view, std::string_view,
                         std::optional<std::string>) {}

}  // namespace norvu::recap
