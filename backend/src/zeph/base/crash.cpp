#include "zeph/base/crash.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "zeph/base/log.h"
#include "zeph/base/private_files.h"

namespace zeph {
namespace fs = std::filesystem;

namespace {

int g_fault_fd = -1;
std::atomic<int> g_dumped{0};
std::atomic<bool> g_in_fatal{false};
const int kDumpSignal = SIGRTMIN + 3;

// --- async-signal-safe writing -----------------------------------------------------------

void put(const char* s) {
  if (g_fault_fd < 0) return;
  auto n = std::strlen(s);
  while (n > 0) {
    auto w = ::write(g_fault_fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put_num(long v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  put(buf + i);
}

void dump_this_thread(const char* label) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  put("\nThread ");
  put_num(static_cast<long>(::syscall(SYS_gettid)));
  put(label);
  put(" (most recent call first):\n");
  ::backtrace_symbols_fd(frames, n, g_fault_fd);
}

void on_dump_signal(int) {
  int saved = errno;
  dump_this_thread("");
  g_dumped.fetch_add(1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGFPE:
      return "Floating-point exception";
    case SIGILL:
      return "Illegal instruction";
    case SIGABRT:
      return "Aborted";
    default:
      return "Fatal signal";
  }
}

// Asks every other thread to write its stack, waits a bounded time for them.
void dump_other_threads() {
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  const long self = static_cast<long>(::syscall(SYS_gettid));
  const pid_t pid = ::getpid();
  int asked = 0;
  alignas(8) char buf[4096];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        unsigned long long d_ino;
        long long d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      long tid = 0;
      for (const char* p = d->d_name; *p; ++p) tid = tid * 10 + (*p - '0');
      if (tid == self) continue;
      if (::syscall(SYS_tgkill, pid, tid, kDumpSignal) == 0) ++asked;
    }
  }
  ::close(fd);
  // Up to one second for the others to answer.
  for (int i = 0; i < 100 && g_dumped.load() < asked; ++i) {
    struct timespec ts {
      0, 10 * 1000 * 1000
    };
    ::nanosleep(&ts, nullptr);
  }
}

void on_fatal_signal(int sig) {
  if (!g_in_fatal.exchange(true)) {
    put("Fatal signal ");
    put_num(sig);
    put(" (");
    put(signal_name(sig));
    put(")\n");
    dump_this_thread(" (crashed)");
    dump_other_threads();
    put("\n");
  }
  // The usual course: default action, signal again.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) std::_Exit(1);
  std::string type = "unknown", message;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      type = exception_type_name(ex);
      message = ex.what();
    } catch (...) {
    }
  }
  SPDLOG_CRITICAL("Unhandled exception \u2014 {}: {}", type, message);
  flush_and_stop_logging();
  std::string report =
      "Traceback (most recent call last):\n" + current_trace(1).str() + type + ": " + message + "\n";
  (void)!::write(2, report.data(), report.size());
  std::_Exit(1);
}

}  // namespace

std::optional<fs::path> install_fault_log() {
  try {
    const char* data = std::getenv("NORVU_PHONE_DATA_PATH");
    fs::path base = data && *data ? fs::path(data) : fs::current_path();
    // The data folder is the service's own and private; a working folder is not.
    if (data && *data) make_private_directories(base);
    auto dir = base / "logs";
    make_private_directories(dir);
    auto path = dir / "faulthandler.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::fchmod(fd, 0600);  // a file left by an earlier version may be wider
    g_fault_fd = fd;
    // backtrace() loads its unwinder on first use; do that now, not inside a handler.
    void* warm[2];
    ::backtrace(warm, 2);

    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);

    struct sigaction dump {};
    dump.sa_handler = on_dump_signal;
    sigemptyset(&dump.sa_mask);
    dump.sa_flags = SA_RESTART;
    ::sigaction(kDumpSignal, &dump, nullptr);
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

[[noreturn]] void exit_on_signal(int signo) {
  SPDLOG_CRITICAL("Received signal {} ({}) \u2014 exiting", signo,
                  signo == SIGINT ? "SIGINT" : "SIGTERM");
  flush_and_stop_logging();
  std::_Exit(128 + signo);
}

void install_crash_handlers(boost::asio::io_context& ioc) {
  std::set_terminate(on_terminate);
  auto signals = std::make_shared<boost::asio::signal_set>(ioc, SIGINT, SIGTERM);
  signals->async_wait([signals](const boost::system::error_code& ec, int signo) {
    if (!ec) exit_on_signal(signo);
  });
}

}  // namespace zeph
