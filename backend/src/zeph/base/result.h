// A value or the text of what went wrong: the service's result type at component boundaries.
// Failures never travel as exceptions across coroutine boundaries; they come back as this.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zeph {

template <typename T>
class Result {
 public:
  Result() : error_("no result") {}
  Result(T value) : value_(std::move(value)) {}
  static Result failure(std::string message) { return Result(std::move(message), 0); }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::string message, int) : error_(std::move(message)) {}
  std::optional<T> value_;
  std::string error_;
};

// The value of a call that succeeds without one.
struct Done {};

}  // namespace zeph
