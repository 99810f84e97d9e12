// Time texts of the service's events: ISO 8601 in UTC with microseconds and the offset
// "+00:00" ("2024-05-01T09:30:12.000250+00:00"); the fraction is left out when the
// microseconds are 0 ("2024-05-01T09:30:12+00:00"), as the page's parser expects.
#pragma once

#include <chrono>
#include <string>

namespace zeph {

std::string iso_utc(std::chrono::system_clock::time_point t);

}  // namespace zeph
