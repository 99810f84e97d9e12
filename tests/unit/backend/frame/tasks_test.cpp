// Background tasks and the failure paths that nobody awaits: they are logged, never fatal.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

#include "zeph/base/crash.h"
#include "zeph/base/log.h"
#include "zeph/base/tasks.h"

namespace zeph {
namespace {

namespace asio = boost::asio;

// Sends the default logger's lines to a string for the test's life.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    spdlog::set_level(spdlog::level::trace);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Task bodies are plain coroutine functions: a lambda coroutine's captures would die with the
// lambda before the loop runs it.
asio::awaitable<void> set_flag(bool& flag) {
  flag = true;
  co_return;
}

template <class E>
asio::awaitable<void> fail_with(std::string text) {
  throw E(text);
  co_return;
}

asio::awaitable<void> tick_forever(int& loops) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    ++loops;
  }
}

TEST(Tasks, KeptTasksLeaveTheSetWhenDoneAndFailuresAreLogged) {
  CapturedLog log;
  asio::io_context ioc;
  BackgroundTasks tasks(ioc.get_executor());
  bool ran = false;
  tasks.keep("ok", set_flag(ran));
  tasks.keep("fails", fail_with<std::runtime_error>("boom"));
  EXPECT_EQ(tasks.size(), 2u);
  ioc.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_NE(
      log.text().find("error Task exception was never retrieved (fails): std::runtime_error: boom"),
      std::string::npos)
      << log.text();
}

TEST(Tasks, CancelAllStopsWaitingLoopsQuietly) {
  CapturedLog log;
  asio::io_context ioc;
  BackgroundTasks tasks(ioc.get_executor());
  int loops = 0;
  tasks.keep("loop", tick_forever(loops));
  asio::steady_timer stop(ioc, std::chrono::milliseconds(30));
  stop.async_wait([&](auto) { tasks.cancel_all(); });
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_GT(loops, 0);
  EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
}

TEST(Tasks, DetachedFailureIsLogged) {
  CapturedLog log;
  asio::io_context ioc;
  spawn_detached(ioc.get_executor(), fail_with<std::logic_error>("bad state"), "relay");
  ioc.run();
  EXPECT_NE(log.text().find("(relay): std::logic_error: bad state"), std::string::npos)
      << log.text();
}

void throw_uncaught() {
  asio::io_context ioc;
  init_logging({});
  install_crash_handlers(ioc);
  std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
}

TEST(CrashHandlers, UncaughtFailureWritesTheCriticalLineAndTrace) {
  EXPECT_EXIT(throw_uncaught(), ::testing::ExitedWithCode(1),
              "CRITICAL \\| zeph.crash:on_terminate:[0-9]+ - Unhandled exception \xE2\x80\x94 "
              "std::runtime_error: "
              "nobody catches this(.|\n)*Traceback(.|\n)*std::runtime_error: nobody catches this");
}

}  // namespace
}  // namespace zeph
