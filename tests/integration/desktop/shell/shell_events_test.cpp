// The shell over a real X display: a page loaded from a trusted origin calls commands through
// window.__NORVU__, receives events emitted from another thread and channel messages in the
// order sent (values and records sent as JSON text alike), and stops hearing an event once it
// stopped listening; its top-level document cannot be sent to another origin.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "app/dispatch.h"
#include "net_bridge/http_bridge.h"
#include "shell/embedded.h"
#include "shell/shell.h"
#include "support/display_rig.h"
#include "support/test_env.h"
#include "support/page_harness.h"

namespace norvu::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ShellEvents, EventsAndChannelMessagesArriveInOrderFromAnyThread) {
  test::DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::ScopedEnvs display_env(rig.env());
  const std::uint16_t port = test::free_port();
  test::ChildOptions s;
  const std::string dir = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell";
  s.argv = {NORVU_PYTHON, "-u", dir + "/dev_page_server.py", dir + "/pages", std::to_string(port),
            "events.html", "events.html"};
  test::ChildProcess server(s);
  ASSERT_TRUE(server.wait_for_out("READY", 20s)) << server.err();

  std::atomic<int> echo_calls{0};
  std::vector<std::uint8_t> every_byte(256);
  for (unsigned b = 0; b < 256; ++b) every_byte[b] = static_cast<std::uint8_t>(b);
  auto code = test_page::run_page_commands(port, [&](Invocation& inv, Shell&) {
    if (inv.command == "start_ticks") {
      app::ArgReader args(inv.command, inv.args, inv.resolve_channel);
      auto channel = args.channel("onEvent");
      auto count = args.u64("count");
      if (!channel || !count) {
        inv.respond(error(!channel ? channel.error() : count.error()));
        return true;
      }
      auto app = inv.app;
      std::thread([app, ch = channel.value(), n = count.value(), every_byte] {
        for (std::uint64_t i = 0; i < n; ++i) {
          app->emit_all("tick", json::value(i));
          ch->send(json::value(i));
        }
        // A record that comes as its JSON text, the way the request bridge sends chunks.
        ch->send_text(net_bridge::http_chunk_text(every_byte.data(), every_byte.size()));
        ch->send(json::value("end"));
      }).detach();
      inv.respond(json::value("started"));
    } else if (inv.command == "emit_after_stop") {
      inv.app->emit_all("tick", json::value("late"));
      inv.respond(json::value(nullptr));
    } else if (inv.command == "echo") {
      ++echo_calls;
      inv.respond(inv.args.as_object().at("value"));
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code.value(), 0) << "the page did not finish";

  ASSERT_TRUE(server.wait_for_out("RESULT events", 5s));
  json::value r = test_page::page_result(server.out(), "events");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("started"), json::value("started"));
  const auto& events = r.at("events").as_array();
  ASSERT_EQ(events.size(), 200u) << "no late event after stopping";
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at(0), json::value("tick"));
    EXPECT_EQ(events[i].at(1).to_number<std::int64_t>(), static_cast<std::int64_t>(i));
  }
  const auto& messages = r.at("messages").as_array();
  ASSERT_EQ(messages.size(), 202u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(messages[i].to_number<std::int64_t>(), static_cast<std::int64_t>(i));
  const auto& chunk = messages[200].as_object();
  EXPECT_EQ(chunk.at("kind"), json::value("chunk"));
  EXPECT_EQ(chunk.at("data"), json::value(json::array(every_byte.begin(), every_byte.end())));
  EXPECT_EQ(messages[201], json::value("end"));
  EXPECT_EQ(r.at("echo"), json::parse(R"({"nested":[1,"two",null]})"));
  EXPECT_EQ(echo_calls.load(), 1) << "a frame without the key must not reach the command handler";
}

TEST(ShellNavigation, TheTopLevelDocumentStaysOnThePagesOrigin) {
  test::DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::ScopedEnvs display_env(rig.env());
  const std::string dir = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell";
  auto serve = [&](std::uint16_t port, const char* page) {
    test::ChildOptions s;
    s.argv = {NORVU_PYTHON, "-u", dir + "/dev_page_server.py", dir + "/pages", std::to_string(port),
              page, page};
    return std::make_unique<test::ChildProcess>(s);
  };
  const std::uint16_t page_port = test::free_port();
  const std::uint16_t other_port = test::free_port();
  auto page = serve(page_port, "nav_away.html");
  auto other = serve(other_port, "nav_target.html");
  ASSERT_TRUE(page->wait_for_out("READY", 20s)) << page->err();
  ASSERT_TRUE(other->wait_for_out("READY", 20s)) << other->err();

  Shell* shell_ptr = nullptr;
  ShellConfig config;
  config.trusted_origins = {"http://127.0.0.1:" + std::to_string(page_port)};
  config.command_handler = [&](shell::Invocation inv) {
    if (inv.command != "finish") return false;
    inv.respond(json::value(nullptr));
    shell_ptr->exit(0);
    return true;
  };
  auto built = Shell::build(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto shell = std::move(built).value();
  shell_ptr = shell.get();
  // Should the other origin's document load after all, the run ends there.
  std::atomic<bool> done{false};
  std::thread watch([&] {
    if (test::wait_until([&] { return done || other->out().find("RESULT target") != std::string::npos; },
                         100s) && !done)
      shell_ptr->exit(4);
  });
  WindowSettings w = test_page::page_window(page_port);
  w.url += "?target=" + std::to_string(other_port);
  int code = test_page::run_page(*shell, w);
  done = true;
  watch.join();
  EXPECT_EQ(other->out().find("RESULT target"), std::string::npos)
      << "the other origin's document loaded: " << other->out();
  ASSERT_EQ(code, 0) << "the page did not finish";
  ASSERT_TRUE(page->wait_for_out("RESULT stayed", 5s));
  json::value r = test_page::page_result(page->out(), "stayed");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("origin"), json::value("http://127.0.0.1:" + std::to_string(page_port)));
  EXPECT_EQ(r.at("bridge"), json::value("object"));
}

}  // namespace
}  // namespace norvu::shell
