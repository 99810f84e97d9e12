#include "zeph/base/iso_time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace zeph {

std::string iso_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(since);
  auto us = (since - secs).count();  // 0 .. 999999, also before 1970
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  if (us == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", tm, us);
}

}  // namespace zeph
