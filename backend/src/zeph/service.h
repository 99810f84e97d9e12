// The service's run: load (logs, fault log, settings, route table), start (crash handlers,
// critical block, sign-in tokens, deferred start), serve, shut down. main() calls only this.
#pragma once

namespace zeph {

// argv: [--host HOST] [--port PORT] (they override BACKEND_HOST and BACKEND_PORT).
// Returns the process's exit status.
int run_service(int argc, char** argv);

}  // namespace zeph
