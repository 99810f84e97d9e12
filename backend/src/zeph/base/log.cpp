#include "zeph/base/log.h"

#include "zeph/base/text.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <unordered_map>

namespace zeph {
namespace {

// The level name, left-aligned in 8 characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE   ";
        break;
      case spdlog::level::debug:
        name = "DEBUG   ";
        break;
      case spdlog::level::info:
        name = "INFO    ";
        break;
      case spdlog::level::warn:
        name = "WARNING ";
        break;
      case spdlog::level::err:
        name = "ERROR   ";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        name = "        ";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The module of the source file. Runs on the writer thread only; the cache is its own.
class ModuleFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    if (msg.source.filename == nullptr) {
      static constexpr std::string_view kRoot = "root";
      dest.append(kRoot.data(), kRoot.data() + kRoot.size());
      return;
    }
    auto it = cache_.find(msg.source.filename);
    if (it == cache_.end())
      it = cache_.emplace(msg.source.filename, module_from_path(msg.source.filename)).first;
    dest.append(it->second.data(), it->second.data() + it->second.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ModuleFlag>();
  }

 private:
  std::unordered_map<const char*, std::string> cache_;
};

std::shared_ptr<spdlog::logger> g_access;

// Writes formatted lines to a C stream on the writer thread. Lines are flushed when the queue
// has run dry (so an idle service shows every line at once while a busy one writes in
// batches), or after every line when unbuffered output was asked for.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamSink(std::FILE* file, std::weak_ptr<spdlog::details::thread_pool> pool, bool unbuffered)
      : file_(file), pool_(std::move(pool)), unbuffered_(unbuffered) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    auto pool = pool_.lock();
    if (unbuffered_) {
      std::fflush(file_);
    } else if (!pool || pool->queue_size() == 0) {
      // Both logs share the queue: the last line of a burst flushes both streams.
      std::fflush(stdout);
      std::fflush(stderr);
    }
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
  std::weak_ptr<spdlog::details::thread_pool> pool_;
  bool unbuffered_;
};

bool truthy_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  auto s = to_lower(v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace

namespace {
std::string dotted(std::string_view path) {
  std::string out(path);
  for (auto& c : out)
    if (c == '/') c = '.';
  return out;
}
}  // namespace

std::string module_from_path(std::string_view file) {
  std::string_view rest = file;
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos)
    rest = file.substr(pos + 5);
  else if (file.substr(0, 4) == "src/")
    rest = file.substr(4);
  else if (auto slash = file.rfind('/'); slash != std::string_view::npos)
    rest = file.substr(slash + 1);
  if (auto dot = rest.rfind('.');
      dot != std::string_view::npos && rest.find('/', dot) == std::string_view::npos)
    rest = rest.substr(0, dot);
  // The layer folders that only group modules for the build (the ground, the store, the
  // outgoing clients) are not part of a module's name: "zeph/base/crash" logs as "zeph.crash".
  for (std::string_view layer : {"zeph/base/", "zeph/store/", "zeph/client/"}) {
    if (rest.substr(0, layer.size()) == layer) {
      return "zeph." + dotted(rest.substr(layer.size()));
    }
  }
  // The sign-in client is written in several files (norvu_auth_client.cpp, norvu_auth_oauth.cpp,
  // ...); they all log as the one module "zeph.auth.norvu_auth_client".
  constexpr std::string_view kSignIn = "zeph/auth/norvu_auth_";
  if (rest.substr(0, kSignIn.size()) == kSignIn) return "zeph.auth.norvu_auth_client";
  return dotted(rest);
}

LogOptions log_options_from_env() {
  LogOptions o;
  if (const char* v = std::getenv("NORVU_PHONE_LOG_LEVEL"); v && *v) {
    auto s = to_lower(v);
    if (s == "trace")
      o.level = spdlog::level::trace;
    else if (s == "debug")
      o.level = spdlog::level::debug;
    else if (s == "info")
      o.level = spdlog::level::info;
    else if (s == "warning" || s == "warn")
      o.level = spdlog::level::warn;
    else if (s == "error")
      o.level = spdlog::level::err;
    else if (s == "critical")
      o.level = spdlog::level::critical;
  }
  o.unbuffered = truthy_env("NORVU_PHONE_UNBUFFERED");
  return o;
}

void init_logging(const LogOptions& options) {
  if (options.unbuffered) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  // One writer thread for both logs; a full queue makes the logger wait rather than lose a
  // line, and it is large enough that this does not happen in practice.
  spdlog::init_thread_pool(8192, 1);
  auto tp = spdlog::thread_pool();

  // Standard error is unbuffered by default; give it a buffer so lines go out in batches.
  static char err_buffer[1 << 16];
  static char out_buffer[1 << 16];
  if (!options.unbuffered) {
    std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  }
  auto err_sink = std::make_shared<StreamSink>(stderr, tp, options.unbuffered);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('K').add_flag<ModuleFlag>('Q').set_pattern(
      "%Y-%m-%d %H:%M:%S.%e | %K | %Q:%!:%# - %v");
  err_sink->set_formatter(std::move(formatter));
  auto main_logger = std::make_shared<spdlog::async_logger>("zeph", err_sink, tp,
                                                            spdlog::async_overflow_policy::block);
  main_logger->set_level(options.level);
  main_logger->flush_on(spdlog::level::err);
  spdlog::set_default_logger(main_logger);

  auto out_sink = std::make_shared<StreamSink>(stdout, tp, options.unbuffered);
  out_sink->set_pattern("%v");
  g_access = std::make_shared<spdlog::async_logger>("access", out_sink, tp,
                                                    spdlog::async_overflow_policy::block);
  g_access->set_level(spdlog::level::info);

  spdlog::register_logger(g_access);
}

void flush_and_stop_logging() {
  // Dropping the thread pool drains the queue and joins the writer thread.
  g_access.reset();
  spdlog::shutdown();
}

void append_log_safe(fmt::memory_buffer& out, std::string_view value) {
  auto put = [&out](std::string_view text) { out.append(text.data(), text.data() + text.size()); };
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n') {
      put("\\n");
    } else if (c == '\r') {
      put("\\r");
    } else if (c == '\t') {
      put("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(fmt::appender(out), "\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // U+0080 to U+009F in UTF-8 (NEL, U+0085, ends a line for some readers).
      fmt::format_to(fmt::appender(out), "\\u{:04x}",
                     static_cast<unsigned>(static_cast<unsigned char>(value[i + 1])));
      ++i;
    } else if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      // U+2028 and U+2029, the line and paragraph separators.
      put(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string log_safe(std::string_view value) {
  fmt::memory_buffer out;
  append_log_safe(out, value);
  return fmt::to_string(out);
}

namespace log_detail {

void write_formatted(spdlog::logger* logger, spdlog::source_loc where, spdlog::level::level_enum level,
                     fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  try {
    fmt::vformat_to(fmt::appender(line), format, args);
  } catch (const std::exception& e) {
    // A format the arguments do not fit: the line says so rather than vanish.
    line.clear();
    fmt::format_to(fmt::appender(line), "log line not formatted ({}): ", log_safe(e.what()));
    append_log_safe(line, std::string_view(format.data(), format.size()));
  }
  logger->log(where, level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace log_detail

void access_log(std::string_view line) {
  // The line as it stands: no format string to parse on the loop's thread.
  if (g_access) g_access->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

ServiceText current_trace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the name when there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "  " + line + "\n";
  }
  return ServiceText(std::move(out));
}

std::string exception_type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> dem(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
  return status == 0 && dem ? std::string(dem.get()) : std::string(raw);
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return exception_type_name(ex) + ": " + ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zeph
