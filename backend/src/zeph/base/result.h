// A value or what went wrong: the service's result type at component boundaries. Failures
// never travel as exceptions across coroutine boundaries; they come back as this. The failure
// is a text unless the component needs more (for example an HTTP status beside the text).
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <utility>

namespace zeph {

template <typename T, typename E = std::string>
class Result {
 public:
  Result() : error_(E{}) {
    if constexpr (std::is_same_v<E, std::string>) error_ = "no result";
  }
  Result(T value) : value_(std::move(value)) {}
  static Result failure(E error) { return Result(std::move(error), 0); }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const E& error() const { return error_; }

 private:
  Result(E error, int) : error_(std::move(error)) {}
  std::optional<T> value_;
  E error_;
};

// The value of a call that succeeds without one.
struct Done {};

}  // namespace zeph
