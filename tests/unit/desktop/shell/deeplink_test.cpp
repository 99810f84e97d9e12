// The sign-in callback test, the links of the start, the second start's hand-over text, the
// scheme handler files and the single-instance guard's hand-over over its socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/scheme_handler.h"
#include "platform/single_instance.h"
#include "shell/deeplink.h"
#include "shell/tray.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace norvu::shell {
namespace {

TEST(AuthCallback, Table) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"norvu-phone://auth/callback?code=c&state=s", true},
      {"norvu-phone://auth/callback", true},
      {"NORVU-PHONE://auth/callback?x=1", true},
      {"norvu-phone://auth:8080/callback?x=1#frag", true},
      {"norvu-phone://user@auth/callback", false},
      {"norvu-phone://:pw@auth/callback", false},
      {"norvu-phone://auth/callback/", false},
      {"norvu-phone://auth/other", false},
      {"norvu-phone://authx/callback", false},
      {"norvu-phone:auth/callback", false},
      {"norvu-phonex://auth/callback", false},
      {"https://auth/callback", false},
      {"/usr/bin/norvu_phone", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_auth_callback(c.url), c.ok);
  }
}

TEST(AuthCallback, LinkHandedToThePage) {
  struct Case {
    std::string url;
    std::optional<std::string> link;
  };
  const std::string long_query = "norvu-phone://auth/callback?code=" + std::string(8200, 'c');
  const Case cases[] = {
      {"norvu-phone://auth/callback?code=c", "norvu-phone://auth/callback?code=c"},
      {"NORVU-Phone://auth/callback#F", "norvu-phone://auth/callback#F"},
      {"norvu-phone://auth/other", std::nullopt},
      {long_query, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    EXPECT_EQ(opened_callback_link(c.url), c.link);
  }
}

TEST(StartLinks, OnlyOneArgumentOfTheProgramsSchemeIsKept) {
  using Links = std::optional<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> args;  // after the program path
    Links links;
  };
  const std::string sign_in = "norvu-phone://auth/callback?code=c&state=s";
  const std::string long_link = "norvu-phone://auth/callback?code=" + std::string(9000, 'c');
  const Case cases[] = {
      {{sign_in}, Links{{sign_in}}},
      {{"norvu-phone://settings"}, Links{{"norvu-phone://settings"}}},
      {{"NORVU-Phone://auth/callback#F"}, Links{{"norvu-phone://auth/callback#F"}}},
      {{long_link}, Links{{long_link}}},
      {{}, std::nullopt},
      {{sign_in, "--verbose"}, std::nullopt},
      {{"https://example.org/auth/callback"}, std::nullopt},
      {{"norvu-phonex://auth/callback"}, std::nullopt},
      {{"--verbose"}, std::nullopt},
      {{"norvu-phone auth callback"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"/opt/norvu/norvu_phone"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.front().substr(0, 60));
    EXPECT_EQ(start_deep_links(args), c.links);
  }
}

TEST(Handover, JoinAndSplit) {
  std::string cwd;
  std::vector<std::string> args;
  split_handover(join_handover("/home/a", {"/opt/np", "norvu-phone://auth/callback?a=1"}), cwd,
                 args);
  EXPECT_EQ(cwd, "/home/a");
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/np", "norvu-phone://auth/callback?a=1"}));

  // An argument holding "|" arrives as several.
  split_handover(join_handover("/w", {"/opt/np", "a|b"}), cwd, args);
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/np", "a", "b"}));

  split_handover("/only-cwd", cwd, args);
  EXPECT_EQ(cwd, "/only-cwd");
  EXPECT_TRUE(args.empty());
  split_handover("|x|", cwd, args);
  EXPECT_EQ(cwd, "");
  EXPECT_EQ(args, (std::vector<std::string>{"x", ""}));
}

TEST(Handover, CutKeepsWholeCharacters) {
  EXPECT_EQ(cut_utf8("abc", 120), "abc");
  std::string text(119, 'a');
  text += "\xC3\xA9z";  // "é" straddles byte 120
  EXPECT_EQ(cut_utf8(text, 120), std::string(119, 'a'));
  EXPECT_EQ(cut_utf8(std::string(200, 'b'), 120).size(), 120u);
}

TEST(TrayMenu, ItemsInOrder) {
  auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "header");
  EXPECT_EQ(items[0].text, "Norvu Phone");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[1].id.empty());
  EXPECT_EQ(items[2].id, "open-main");
  EXPECT_EQ(items[2].text, "Open Norvu Phone");
  EXPECT_TRUE(items[2].enabled);
  EXPECT_EQ(items[3].id, "quit");
  EXPECT_EQ(items[3].text, "Quit Norvu Phone");
  EXPECT_TRUE(items[3].enabled);
}

}  // namespace
}  // namespace norvu::shell

namespace norvu::platform {
namespace {

SchemeHandler handler(const std::string& exe) {
  return {"norvu-phone", "com.norvu.phone", "Norvu Phone", exe};
}

TEST(SchemeHandler, WritesEntryAndDefault) {
  test::TempDir data, config;
  test::write_file((config / "mimeapps.list").string(),
                   "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                   "x-scheme-handler/norvu-phone=old.desktop\ntext/html=browser.desktop\n");
  ASSERT_TRUE(register_scheme_handler(handler("/opt/norvu phone/norvu_phone"), data.path(),
                                      config.path()));
  const std::string entry = test::read_file((data / "applications/com.norvu.phone.desktop").string());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/norvu phone/norvu_phone\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/norvu-phone;\n"), std::string::npos);
  const std::string list = test::read_file((config / "mimeapps.list").string());
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/norvu-phone=com.norvu.phone.desktop\ntext/html=browser.desktop\n");
  // Written again at the next start: the same text.
  ASSERT_TRUE(register_scheme_handler(handler("/opt/norvu phone/norvu_phone"), data.path(),
                                      config.path()));
  EXPECT_EQ(test::read_file((config / "mimeapps.list").string()), list);
}

TEST(SchemeHandler, NewListAndQuoting) {
  EXPECT_EQ(set_default_handler("", "x-scheme-handler/a", "e.desktop"),
            "[Default Applications]\nx-scheme-handler/a=e.desktop\n");
  EXPECT_EQ(set_default_handler("[Other]\nk=v\n", "x-scheme-handler/a", "e.desktop"),
            "[Other]\nk=v\n\n[Default Applications]\nx-scheme-handler/a=e.desktop\n");
  auto text = desktop_entry_text(handler("/a$b/c\"d\\e%f"));
  ASSERT_TRUE(text);
  EXPECT_NE(text.value().find("Exec=\"/a\\\\$b/c\\\\\"d\\\\\\\\e%%f\" %u\n"), std::string::npos);
  EXPECT_FALSE(desktop_entry_text(handler("/a\nb")));
}

// Takes the guard as the first start, then starts a second one with `text`: the first must
// receive exactly that text.
void expect_handover(const std::string& id, const std::string& text) {
  auto outcome = SingleInstance::Outcome::kOrdinary;
  auto first = SingleInstance::acquire(id, "unused", outcome);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome, SingleInstance::Outcome::kFirst);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  first->listen([&](std::string received) {
    std::lock_guard lock(m);
    got.push_back(std::move(received));
    cv.notify_all();
  });
  // A second holder of the lock: flock locks belong to the open file, so this conflicts.
  EXPECT_FALSE(SingleInstance::acquire(id, text, outcome));
  EXPECT_EQ(outcome, SingleInstance::Outcome::kHandedOver);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{text});
}

TEST(SingleInstance, SecondStartHandsOver) {
  test::TempDir runtime;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string id = "com.norvu.phone.test";
  expect_handover(id, "/cwd|/bin/np|norvu-phone://auth/callback?c=1");
  // Once the first has gone, the next start is the first again.
  auto outcome = SingleInstance::Outcome::kOrdinary;
  auto again = SingleInstance::acquire(id, "x", outcome);
  EXPECT_TRUE(again);
  EXPECT_EQ(outcome, SingleInstance::Outcome::kFirst);
}

TEST(SingleInstance, SilentHolderMeansOrdinaryStart) {
  test::TempDir runtime;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  // The lock is held but nobody listens: start as an ordinary instance.
  int fd = ::open((runtime / "com.norvu.phone.silent-sim").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto outcome = SingleInstance::Outcome::kFirst;
  EXPECT_FALSE(SingleInstance::acquire("com.norvu.phone.silent", "x", outcome));
  EXPECT_EQ(outcome, SingleInstance::Outcome::kOrdinary);
  ::close(fd);
}

// Without a runtime folder of the user's own the guard lives in a private folder of the
// temporary folder, never in the shared temporary folder itself.
TEST(SingleInstance, WithoutARuntimeFolderAPrivateOneIsUsed) {
  namespace fs = std::filesystem;
  const std::string id = "com.norvu.phone.private";
  const std::string uid = std::to_string(::getuid());
  for (const char* runtime : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(runtime ? "empty XDG_RUNTIME_DIR" : "no XDG_RUNTIME_DIR");
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
    auto outcome = SingleInstance::Outcome::kOrdinary;
    auto first = SingleInstance::acquire(id, "x", outcome);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome, SingleInstance::Outcome::kFirst);
    const fs::path folder = tmp / (id + "-" + uid);
    EXPECT_FALSE(fs::exists(tmp / (id + "-sim"))) << "a name shared by every user";
    EXPECT_TRUE(fs::exists(folder / (id + "-sim")));
    EXPECT_TRUE(fs::exists(folder / (id + "-siw")));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
}

// A folder of that name that is not the user's own and private is never used, and never
// leaves the program unguarded: the guard moves to a private folder in the user's home, where a
// second start with a link still hands it over.
TEST(SingleInstance, AFolderThatIsNotTheUsersOwnGivesWayToOneInTheHome) {
  namespace fs = std::filesystem;
  const std::string id = "com.norvu.phone.squat";
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
  } cases[] = {
      {"open to others", false, [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
       }},
      {"another user's, open to all", true, [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
       }},
      {"another user's, private", true, [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all);
         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
       }},
      {"a link", false, [](const fs::path& f, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, f);
       }},
      {"a file", false, [](const fs::path& f, const fs::path&) { test::write_file(f, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::getuid() != 0) continue;
    test::TempDir tmp, elsewhere, state;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    test::ScopedEnv xdg_state("XDG_STATE_HOME", (state / "nested").c_str());
    c.make(tmp / (id + "-" + uid), elsewhere.path());
    const fs::path home_folder = state / "nested" / id;
    EXPECT_EQ(SingleInstance::runtime_dir(id), home_folder);
    struct stat st {};
    ASSERT_EQ(::lstat(home_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    expect_handover(id, "/cwd|/bin/np|norvu-phone://auth/callback?code=c");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

// The folder in the home is the user's alone: one left open is closed, one that is a link or
// another user's is not used.
TEST(SingleInstance, TheFolderInTheHomeIsPrivate) {
  namespace fs = std::filesystem;
  const std::string id = "com.norvu.phone.home";
  test::TempDir state, elsewhere;
  test::ScopedEnv xdg_state("XDG_STATE_HOME", state.path().c_str());
  fs::create_directory(state / id);
  fs::permissions(state / id, fs::perms::all);
  EXPECT_EQ(SingleInstance::home_runtime_dir(id), state / id);
  EXPECT_EQ(fs::status(state / id).permissions(), fs::perms::owner_all);
  fs::remove(state / id);
  fs::create_directory_symlink(elsewhere.path(), state / id);
  EXPECT_FALSE(SingleInstance::home_runtime_dir(id));
  if (::getuid() == 0) {
    fs::remove(state / id);
    fs::create_directory(state / id);
    ASSERT_EQ(::lchown((state / id).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SingleInstance::home_runtime_dir(id));
  }
}

// A listener that another user started gets nothing: the second start checks who listens.
TEST(SingleInstance, AListenerOfAnotherUserIsNotHandedTheText) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir runtime;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string id = "com.norvu.phone.peer";
  int fd = ::open((runtime / (id + "-sim")).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Bound as this user, listening as nobody: the listener's credentials are those of listen().
  test::ChildOptions o;
  o.argv = {NORVU_PYTHON, "-u", "-c",
            "import os,socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.bind(sys.argv[1])\n"
            "os.setresgid(65534,65534,65534)\n"
            "os.setresuid(65534,65534,65534)\n"
            "s.listen()\n"
            "print('READY',flush=True)\n"
            "while True:\n"
            "  c,_=s.accept()\n"
            "  print('GOT',c.recv(4096),flush=True)\n"
            "  c.close()\n",
            (runtime / (id + "-siw")).string()};
  test::ChildProcess listener(o);
  ASSERT_TRUE(listener.wait_for_out("READY", std::chrono::seconds(20))) << listener.err();
  auto outcome = SingleInstance::Outcome::kFirst;
  EXPECT_FALSE(SingleInstance::acquire(id, "/cwd|/bin/np|norvu-phone://auth/callback?code=secret", outcome));
  EXPECT_EQ(outcome, SingleInstance::Outcome::kOrdinary);
  EXPECT_EQ(listener.out().find("secret"), std::string::npos) << listener.out();
  ::close(fd);
}

}  // namespace
}  // namespace norvu::platform
