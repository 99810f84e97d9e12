// The program under a private X display and session bus with its own XDG folders: a second
// start exits 0 and the first instance answers it (window forward, the sign-in callback link
// handed on); the scheme handler files are written; the tray is made.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/desktop/shell/program_folders.h"
#include "integration/desktop/shell/sni_watcher.h"
#include "support/port_lock.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SecondInstance, HandsOverAndFirstAnswers) {
  FixedPortsLock ports_lock(fixed_ports(), 150s);
  ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
  DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  SniWatcher watcher(rig.bus_address());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ProgramFolders f;
  ChildProcess first(f.options(rig, {}));
  ASSERT_TRUE(rig.wait_for_window(first.pid(), 60s)) << first.err();
  ASSERT_TRUE(first.wait_for_err("runtime register('norvu-phone') ok", 30s)) << first.err();
  EXPECT_EQ(first.err().find("Failed to init tray"), std::string::npos) << first.err();

  const std::string entry = read_file(f.dir / "data/applications/com.norvu.phone.desktop");
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(NORVU_DESKTOP_EXE).string() + "\" %u"),
            std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/norvu-phone;"), std::string::npos);
  EXPECT_NE(read_file(f.dir / "config/mimeapps.list")
                .find("x-scheme-handler/norvu-phone=com.norvu.phone.desktop"),
            std::string::npos);

  const std::string link = "norvu-phone://auth/callback?code=c&state=s";
  auto second = run_program(f.options(rig, {link}), 30s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("[NorvuPhone] Resource dir"), std::string::npos)
      << "the second start must end before set-up";
  ASSERT_TRUE(first.wait_for_err("emitting deep-link-auth-callback", 20s)) << first.err();
  const std::string log = first.err();
  EXPECT_NE(log.find("[NorvuPhone][deeplink] single-instance fired with 2 args"), std::string::npos);
  EXPECT_NE(log.find("[NorvuPhone][deeplink]   arg[1]=" + link), std::string::npos);
  EXPECT_NE(log.find("emitting deep-link-auth-callback (" + std::to_string(link.size()) + " bytes)"),
            std::string::npos);

  // Without arguments: window forward, one argument and no link.
  auto plain = run_program(f.options(rig, {}), 30s);
  EXPECT_EQ(plain.status, 0) << plain.err;
  ASSERT_TRUE(first.wait_for_err("no valid norvu-phone://auth/callback found in args", 20s))
      << first.err();
  EXPECT_NE(first.err().find("single-instance fired with 1 args"), std::string::npos);

  // An argument with line breaks writes one line, its breaks as escapes: no forged line.
  auto forged = run_program(
      f.options(rig, {"norvu-phone://auth/other\n[NorvuPhone] forged\r\x1b[2K"}), 30s);
  EXPECT_EQ(forged.status, 0) << forged.err;
  ASSERT_TRUE(first.wait_for_err("single-instance fired with 2 args", 20s)) << first.err();
  ASSERT_TRUE(first.wait_for_err("arg[1]=norvu-phone://auth/other\\n[NorvuPhone] forged\\r\\x1b[2K\n",
                                 20s))
      << first.err();
  EXPECT_EQ(first.err().find("\n[NorvuPhone] forged"), std::string::npos) << first.err();

  auto window = rig.wait_for_window(first.pid(), 10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(rig.request_close(*window));
  EXPECT_EQ(first.wait(30s), 0) << first.err();
}

}  // namespace
}  // namespace norvu::test
