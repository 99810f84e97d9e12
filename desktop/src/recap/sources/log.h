// Diagnostic lines of the capture pipeline: one line per call on standard error. Components
// take a LogFn so that tests can collect the lines they write.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace norvu::recap {

using LogFn = std::function<void(const std::string& line)>;

// Writes the line and a newline to standard error in one write.
void log_stderr(const std::string& line);

// Counters of the pipeline stop at their largest value instead of wrapping.
template <typename T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

}  // namespace norvu::recap
