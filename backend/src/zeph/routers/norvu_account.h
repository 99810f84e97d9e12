// The account routes under "/api/norvu": profile, credits, the active organisation, the list
// of organisations, creating and switching organisations, and uploading and reprocessing
// documents. The work is the hosted-database client's (zeph/hosted/norvu_client.h).
#pragma once

#include <cstddef>

namespace zeph {
struct App;
namespace routers {

// Largest document the upload route takes (the hosted project's standard upload limit);
// a larger body is refused with 413 before it is read.
inline constexpr std::size_t kUploadBodyLimit = 50u * 1024 * 1024;

void register_norvu_account(App& app);

}  // namespace routers
}  // namespace zeph
