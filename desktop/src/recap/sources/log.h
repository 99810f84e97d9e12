// Diagnostic lines of the capture pipeline go to the program's one logger (core::eprintln).
// Components take a LogFn so that tests can collect the lines they write.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/log.h"

namespace norvu::recap {

using LogFn = std::function<void(const std::string& line)>;

// Counters of the pipeline stop at their largest value instead of wrapping.
template <typename T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

}  // namespace norvu::recap
