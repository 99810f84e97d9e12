// The account routes under "/api/norvu": profile, credits, the active organisation, the list
// of organisations, creating and switching organisations, and uploading and reprocessing
// documents. The work is the hosted-database client's (zeph/hosted/norvu_client.h).
#pragma once

namespace zeph {
struct App;
namespace routers {

void register_norvu_account(App& app);

}  // namespace routers
}  // namespace zeph
