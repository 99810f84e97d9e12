// The backend token goes to the started backend only: while another user's process holds the
// backend's port, the start cannot take the port from it and says why, and the page's HTTP
// requests and WebSockets to the port fail without sending anything; once the started backend
// listens there, they go through. The bridges are wired as the program wires them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/dispatch.h"
#include "backend/health.h"
#include "net_bridge/http_bridge.h"
#include "net_bridge/ws_bridge.h"
#include "recording_channel.h"
#include "support/child_process.h"
#include "unit/desktop/backend/health_fixture.h"

namespace norvu::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'b');

// A listener that prints every request it receives and answers each with a small 200.
ChildOptions recording_server(std::uint16_t port, bool as_nobody) {
  ChildOptions o;
  if (as_nobody) o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  o.argv.insert(o.argv.end(),
                {NORVU_PYTHON, "-u", "-c",
                 "import socket,sys\n"
                 "s=socket.socket()\n"
                 "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                 "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
                 "s.listen()\n"
                 "print('READY',flush=True)\n"
                 "while True:\n"
                 "  c,_=s.accept()\n"
                 "  c.settimeout(2)\n"
                 "  try: d=c.recv(65536)\n"
                 "  except Exception: d=b''\n"
                 "  print('GOT',d,flush=True)\n"
                 "  if d: c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n"
                 "Connection: close\\r\\n\\r\\nok')\n"
                 "  c.close()\n",
                 std::to_string(port)});
  return o;
}

std::shared_ptr<RecordingChannel> http_get(const app::Components& components, std::uint16_t port) {
  auto channel = std::make_shared<RecordingChannel>();
  net_bridge::HeaderPairs headers{{"X-Norvu-Phone-Token", kToken}};
  EXPECT_TRUE(net_bridge::backend_request("GET",
                                          "http://127.0.0.1:" + std::to_string(port) + "/settings",
                                          headers, std::nullopt, channel, components.backend_gate)
                  .ok());
  EXPECT_TRUE(channel->wait([](const auto& ev) {
    return !ev.empty() && (ev.back() == R"({"kind":"end"})" ||
                           ev.back().rfind(R"({"kind":"error")", 0) == 0);
  }));
  return channel;
}

std::shared_ptr<RecordingChannel> ws_open(app::Components& components, std::uint16_t port) {
  auto channel = std::make_shared<RecordingChannel>();
  EXPECT_TRUE(components.ws
                  .connect("ws://127.0.0.1:" + std::to_string(port) + "/ws?token=" + kToken,
                           channel)
                  .ok());
  EXPECT_TRUE(channel->wait_kind("close"));
  return channel;
}

using BackendGate = SupervisionTest;

TEST_F(BackendGate, AnotherUsersListenerGetsNoTokenAndTheBackendDoes) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const auto port = free_port();
  ChildProcess squatter(recording_server(port, true));
  ASSERT_TRUE(squatter.wait_for_out("READY", 20s)) << squatter.err();
  ASSERT_TRUE(wait_for_port(port, 10s));

  // The start: the port cannot be taken from the other user's process, and the line says why.
  backend::reclaim_port(port, rec.sup);
  const std::string occupied =
      "[NorvuPhone] Port " + std::to_string(port) + " is occupied — reclaiming from stale process";
  EXPECT_EQ(rec.lines,
            (std::vector<std::string>{
                occupied, "[NorvuPhone] reclaim_port failed: port " + std::to_string(port) +
                              " is held by another user's process (uid 65534, PID " +
                              std::to_string(squatter.pid()) + "), which is not ended"}));
  EXPECT_TRUE(rec.commands.empty()) << "the last resort would end the other user's process";
  EXPECT_TRUE(squatter.running());

  // The started backend runs but does not hold the port.
  SpawnedChild started(std::vector<std::string>{"/bin/sleep", "60"});
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(started.pid()));
  EXPECT_FALSE(backend::backend_holds_port(port));

  app::Components components(port);
  const std::string refusal = net_bridge::backend_gate_refusal(port);
  EXPECT_EQ(refusal.rfind("port " + std::to_string(port) + " is not held by the started backend", 0),
            0u);
  auto http = http_get(components, port);
  EXPECT_EQ(http->events(), (std::vector<std::string>{
                                boost::json::serialize(net_bridge::http_error_event(refusal))}));
  auto ws = ws_open(components, port);
  EXPECT_EQ(ws->events(), (std::vector<std::string>{
                              boost::json::serialize(net_bridge::ws_error_event(refusal)),
                              R"({"kind":"close","code":1006,"reason":""})"}));
  // The connections that reached it carried nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(squatter.out().find(kToken), std::string::npos) << squatter.out();
  EXPECT_EQ(squatter.out().find("GET"), std::string::npos) << squatter.out();

  // The other user's process goes; the started backend takes the port and gets both.
  squatter.kill_group();
  ASSERT_TRUE(squatter.wait(10s));
  ChildProcess backend(recording_server(port, false));
  ASSERT_TRUE(backend.wait_for_out("READY", 20s)) << backend.err();
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(backend.pid()));
  EXPECT_TRUE(backend::backend_holds_port(port));
  http = http_get(components, port);
  EXPECT_EQ(http->kinds(), (std::vector<std::string>{"head", "chunk", "end"}));
  ws_open(components, port);
  EXPECT_TRUE(backend.wait_for_out("GET /ws?token=" + kToken, 10s)) << backend.out();
  EXPECT_NE(backend.out().find("X-Norvu-Phone-Token: " + kToken), std::string::npos)
      << backend.out();
}

// Requests elsewhere, and every request of a bridge without a gate, are not checked.
TEST_F(BackendGate, OnlyTheBackendsPortIsChecked) {
  const auto port = free_port();
  ChildProcess server(recording_server(port, false));
  ASSERT_TRUE(server.wait_for_out("READY", 20s)) << server.err();
  app::Components other(free_port());  // a backend port nobody holds
  EXPECT_FALSE(backend::backend_holds_port(other.backend_port));
  EXPECT_EQ(http_get(other, port)->kinds(), (std::vector<std::string>{"head", "chunk", "end"}));
}

}  // namespace
}  // namespace norvu::test
