#include "support/display_rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/test_env.h"

namespace norvu::test {

namespace {

// libX11 is loaded at run time so that test programs need not link it.
struct X11 {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F sym(const char* name) const {
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  }
  decltype(&XOpenDisplay) open = sym<decltype(&XOpenDisplay)>("XOpenDisplay");
  decltype(&XCloseDisplay) close = sym<decltype(&XCloseDisplay)>("XCloseDisplay");
  decltype(&XInternAtom) atom = sym<decltype(&XInternAtom)>("XInternAtom");
  decltype(&XSendEvent) send = sym<decltype(&XSendEvent)>("XSendEvent");
  decltype(&XFlush) flush = sym<decltype(&XFlush)>("XFlush");
  decltype(&XUnmapWindow) unmap = sym<decltype(&XUnmapWindow)>("XUnmapWindow");
  decltype(&XGetWindowAttributes) attributes =
      sym<decltype(&XGetWindowAttributes)>("XGetWindowAttributes");
  decltype(&XSetErrorHandler) set_error_handler =
      sym<decltype(&XSetErrorHandler)>("XSetErrorHandler");
  bool ok() const {
    return open && close && atom && send && flush && unmap && attributes && set_error_handler;
  }
  // A window that is gone is an error reply, not the end of the test program.
  void ignore_errors() const {
    set_error_handler([](Display*, XErrorEvent*) { return 0; });
  }
};

const X11& x11() {
  static X11 lib;
  return lib;
}

// Whether display :n belongs to a running X server. A server killed with its process group
// leaves its lock file and socket behind; an X server takes such a display over itself (it
// removes a lock whose process is gone), so only a lock naming a live process counts.
bool display_in_use(int n) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  if (!lock) return false;
  long pid = 0;
  if (!(lock >> pid) || pid <= 0) return true;  // being written, or not a lock we can read
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

RunResult run_program(ChildOptions options, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(options));
  RunResult r;
  r.status = child.wait(timeout);
  r.out = child.out();
  r.err = child.err();
  return r;
}

DisplayRig::DisplayRig() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 50 && display_.empty(); ++attempt) {
    int n = 100 + static_cast<int>(rng() % 800);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (display_in_use(n)) continue;
    ChildOptions o;
    o.argv = {"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten",
              "tcp", "-noreset"};
    auto x = std::make_unique<ChildProcess>(o);
    bool up = wait_until([&] { return std::filesystem::exists(socket) || !x->running(); },
                         std::chrono::seconds(10));
    if (up && x->running()) {
      xvfb_ = std::move(x);
      display_ = ":" + std::to_string(n);
    }
  }
  if (display_.empty()) {
    error_ = "no Xvfb display could be started";
    return;
  }
  ChildOptions b;
  b.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"};
  b.env["DISPLAY"] = display_;
  bus_ = std::make_unique<ChildProcess>(b);
  if (bus_->wait_for_out("\n", std::chrono::seconds(10))) {
    std::string out = bus_->out();
    bus_address_ = out.substr(0, out.find('\n'));
  }
  if (bus_address_.empty()) error_ = "dbus-daemon gave no address: " + bus_->err();
  if (std::getenv("UBSAN_OPTIONS")) {
    ubsan_suppressions_ = "/tmp/norvu-ubsan-" + std::to_string(::getpid()) + "-" +
                          display_.substr(1) + ".supp";
    // WebKit's libraries are built without RTTI: a vptr check of their shared_ptr control blocks
    // (in the shared_ptr code of this build that they call) finds no type information. The
    // type-name rules ("vptr_check") need that information; the "vptr" rule goes by the
    // source file of the check.
    write_file(ubsan_suppressions_,
               "vptr_check:*_Sp_counted_base*\nvptr_check:*shared_ptr_base.h\nvptr:*shared_ptr_base.h\n");
  }
}

DisplayRig::~DisplayRig() {
  bus_.reset();
  xvfb_.reset();
  if (!ubsan_suppressions_.empty()) std::filesystem::remove(ubsan_suppressions_);
}

std::map<std::string, std::optional<std::string>> DisplayRig::env() const {
  std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"GDK_BACKEND", "x11"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"NO_AT_BRIDGE", "1"}};
  if (!ubsan_suppressions_.empty())
    env["UBSAN_OPTIONS"] = std::string(std::getenv("UBSAN_OPTIONS")) + ":suppressions=" + ubsan_suppressions_;
  return env;
}

std::optional<unsigned long> DisplayRig::wait_for_window(pid_t pid,
                                                         std::chrono::milliseconds timeout) const {
  std::optional<unsigned long> found;
  wait_until(
      [&] {
        ChildOptions o;
        o.argv = {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)};
        o.env["DISPLAY"] = display_;
        auto r = run_program(o, std::chrono::seconds(5));
        std::istringstream in(r.out);
        unsigned long id = 0;
        if (in >> id && id != 0) found = id;
        return found.has_value();
      },
      timeout);
  return found;
}

bool DisplayRig::request_close(unsigned long window) const {
  const X11& x = x11();
  if (!x.ok()) return false;
  Display* d = x.open(display_.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = x.atom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(x.atom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status s = x.send(d, window, False, NoEventMask, &ev);
  x.flush(d);
  x.close(d);
  return s != 0;
}

bool DisplayRig::unmap(unsigned long window) const {
  const X11& x = x11();
  if (!x.ok()) return false;
  x.ignore_errors();
  Display* d = x.open(display_.c_str());
  if (!d) return false;
  x.unmap(d, window);
  x.flush(d);
  x.close(d);
  return true;
}

bool DisplayRig::viewable(unsigned long window) const {
  const X11& x = x11();
  if (!x.ok()) return false;
  x.ignore_errors();
  Display* d = x.open(display_.c_str());
  if (!d) return false;
  XWindowAttributes a{};
  const bool shown = x.attributes(d, window, &a) != 0 && a.map_state == IsViewable;
  x.close(d);
  return shown;
}

bool DisplayRig::screenshot(const std::string& png_path) const {
  ChildOptions o;
  o.argv = {"/usr/bin/import", "-display", display_, "-window", "root", "png:" + png_path};
  auto r = run_program(o, std::chrono::seconds(30));
  return r.status == 0 && std::filesystem::exists(png_path);
}

long DisplayRig::count_colours(const std::string& png_path) {
  ChildOptions o;
  o.argv = {"/usr/bin/identify", "-format", "%k", png_path};
  auto r = run_program(o, std::chrono::seconds(30));
  if (r.status != 0) return 0;
  return std::atol(r.out.c_str());
}

}  // namespace norvu::test
