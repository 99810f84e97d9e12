// The service's two logs: the main log on standard error (asynchronous: a queue drained by
// a writer thread) and the access log on standard output. Everything logs through spdlog's
// macros (SPDLOG_DEBUG ... SPDLOG_CRITICAL); the line names the module (from the source
// file's path), the function and the line.
//
// Every value formatted into a line of the main log is escaped here (log_safe below), so that
// no value from outside (a close reason, a path, an answer's text) ends the line or forges
// another: a source file that logs includes this header, which routes spdlog's macros through
// the escaping (the build refuses a source that logs without it). The format text itself is
// the service's own and stays as written; so does a value given as ServiceText (a trace).
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zeph {

// Text that is the service's own, multi-line text among it (a stack trace): formatted into a
// log line as it stands.
class ServiceText {
 public:
  explicit ServiceText(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  operator std::string() const& { return text_; }
  operator std::string() && { return std::move(text_); }

 private:
  std::string text_;
};

struct LogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  bool unbuffered = false;  // flush every line as it is written
};

// Reads NORVU_PHONE_LOG_LEVEL (DEBUG, INFO, WARNING, ERROR, CRITICAL; any letter case;
// default INFO; "WARN" and "TRACE" are taken too) and NORVU_PHONE_UNBUFFERED ("1", "true",
// "yes", "on").
LogOptions log_options_from_env();

// Installs the main logger as spdlog's default logger and the access logger. Call once,
// first thing in the process.
void init_logging(const LogOptions& options);

// Drains the queue and stops the writer thread; every line logged before is written.
void flush_and_stop_logging();

// The module name of a source file: the path below "src/" without its extension, with "/"
// turned into "." ("backend/src/zeph/routers/settings.cpp" -> "zeph.routers.settings"); the
// layer folders base/, store/ and client/ are left out ("zeph/base/crash.cpp" -> "zeph.crash").
std::string module_from_path(std::string_view file);

// A value from outside (a query value, a path, an answer's text) as it may appear inside a
// log line: control characters (C0, DEL and C1; line breaks and NUL among them) and the
// Unicode line and paragraph separators are written as escapes ("\n", "\r", "\t", "\x00",
// "\u0085", "\u2028"), so that no value ends a line or forges one.
// Everything else is unchanged.
std::string log_safe(std::string_view value);
// log_safe(value) appended to `out`.
void append_log_safe(fmt::memory_buffer& out, std::string_view value);

// One access-log line on standard output (through the same queue).
void access_log(std::string_view line);

// A stack trace of the calling thread, one frame a line, each line starting with "  ".
ServiceText current_trace(int skip = 1);

// "Type: message" helpers for exceptions.
std::string exception_type_name(const std::exception& e);
std::string describe_exception(std::exception_ptr e);  // "Type: message"

namespace log_detail {

// A value formatted as its own type would be, then escaped.
template <typename T>
struct Escaped {
  const T* value;
  const T& get() const { return *value; }
};
template <>
struct Escaped<const char*> {
  const char* value;
  const char* const& get() const { return value; }
};

template <typename T>
constexpr bool is_char_v = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                           std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>;

// Numbers (not characters), booleans and enumerations cannot hold a line break, and the
// service's own text is taken as it stands: those pass as they are.
template <typename T>
constexpr bool passes_raw_v = (std::is_arithmetic_v<T> && !is_char_v<T>) || std::is_enum_v<T> ||
                              std::is_same_v<T, ServiceText>;

// C strings (arrays and pointers) are formatted as such.
template <typename A>
using stored_t = std::conditional_t<
    std::is_array_v<std::remove_reference_t<A>> ||
        std::is_same_v<std::decay_t<A>, char*> || std::is_same_v<std::decay_t<A>, const char*>,
    const char*, std::remove_cvref_t<A>>;

template <typename A>
using arg_t = std::conditional_t<passes_raw_v<stored_t<A>>, stored_t<A>, Escaped<stored_t<A>>>;

template <typename A>
auto arg(const A& value) {
  using S = stored_t<A>;
  if constexpr (passes_raw_v<S>) {
    return S(value);
  } else if constexpr (std::is_same_v<S, const char*>) {
    return Escaped<const char*>{static_cast<const char*>(value)};
  } else {
    return Escaped<S>{&value};
  }
}

template <typename... Args>
using format_string = fmt::format_string<arg_t<Args>...>;

inline spdlog::logger* raw_logger(spdlog::logger* logger) { return logger; }
inline spdlog::logger* raw_logger(const std::shared_ptr<spdlog::logger>& logger) { return logger.get(); }

void write_formatted(spdlog::logger* logger, spdlog::source_loc where, spdlog::level::level_enum level,
                     fmt::string_view format, fmt::format_args args);

template <typename... Args>
void log_call(spdlog::logger* logger, spdlog::source_loc where, spdlog::level::level_enum level,
              format_string<Args...> format, const Args&... args) {
  if (!logger || !logger->should_log(level)) return;
  auto values = std::make_tuple(arg(args)...);
  std::apply(
      [&](const auto&... v) { write_formatted(logger, where, level, format, fmt::make_format_args(v...)); },
      values);
}

// A message that is a text value rather than a format: escaped like any value.
template <typename T>
  requires(!std::is_array_v<T>)
void log_call(spdlog::logger* logger, spdlog::source_loc where, spdlog::level::level_enum level,
              const T& message) {
  log_call(logger, where, level, "{}", message);
}

}  // namespace log_detail
}  // namespace zeph

template <typename T>
struct fmt::formatter<zeph::log_detail::Escaped<T>> {
  fmt::formatter<T> inner;
  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }
  template <typename Context>
  auto format(const zeph::log_detail::Escaped<T>& e, Context& ctx) const {
    fmt::memory_buffer text;
    if constexpr (std::is_same_v<Context, fmt::format_context>) {
      fmt::format_context text_ctx(fmt::appender(text), ctx.args(), ctx.locale());
      inner.format(e.get(), text_ctx);
    } else {
      fmt::format_context text_ctx(fmt::appender(text), fmt::format_args(), ctx.locale());
      inner.format(e.get(), text_ctx);
    }
    fmt::memory_buffer safe;
    zeph::append_log_safe(safe, std::string_view(text.data(), text.size()));
    return std::copy(safe.begin(), safe.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<zeph::ServiceText> : fmt::formatter<std::string_view> {
  auto format(const zeph::ServiceText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.str(), ctx);
  }
};

// spdlog's macros, each value escaped (see above).
#undef SPDLOG_LOGGER_CALL
#define SPDLOG_LOGGER_CALL(logger, level, ...)                                              \
  ::zeph::log_detail::log_call(::zeph::log_detail::raw_logger(logger),                      \
                               spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                               __VA_ARGS__)
