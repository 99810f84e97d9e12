// Name and version of the backend service.
#pragma once

#include <string_view>

namespace zeph {

inline constexpr std::string_view kServiceName = "Norvu Phone";
inline constexpr std::string_view kServiceVersion = "1.0.0";

}  // namespace zeph
