// The hosted project's limits that the service's own routes follow.
#pragma once

#include <cstddef>

namespace zeph::hosted {

// The hosted project's standard upload limit: the largest document the upload route and the
// largest request body the reverse proxy take (larger ones get 413 before they are read).
inline constexpr std::size_t kHostedUploadLimit = 50u * 1024 * 1024;

}  // namespace zeph::hosted
