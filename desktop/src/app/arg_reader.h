// The reader of a page command's arguments: each argument by key and kind, worded the way
// the page's callers expect a refusal.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/result.h"

namespace norvu::app {

// Reads the arguments of one command, in order, stopping at the first error.
class ArgReader {
 public:
  ArgReader(std::string_view command, const boost::json::value& args,
            std::function<core::EventChannelPtr(const boost::json::value&)> resolve_channel = {});

  Result<std::string> text(std::string_view key);
  Result<std::optional<std::string>> optional_text(std::string_view key);
  Result<std::optional<bool>> optional_bool(std::string_view key);
  Result<std::optional<std::vector<std::uint8_t>>> optional_bytes(std::string_view key);
  Result<std::uint64_t> u64(std::string_view key);
  Result<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view key);
  Result<core::EventChannelPtr> channel(std::string_view key);

 private:
  const boost::json::value* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  const boost::json::object* object_ = nullptr;
  std::function<core::EventChannelPtr(const boost::json::value&)> resolve_channel_;
};

}  // namespace norvu::app
