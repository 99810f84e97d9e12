// The user env file upkeep: parsing, first launch, merging into an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "backend/env_file.h"
#include "support/test_env.h"

namespace norvu::backend {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ParseEnvText, ReadsPairLinesAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    EnvMap expected;
  };
  const Case cases[] = {
      {"comments, blanks and lines without =", "# c\n\nNOEQ\nA=1\n", {{"A", "1"}}},
      {"CRLF and last line without LF", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"spaces next to = stay", " K = v \n", {{"K ", " v"}}},
      {"value keeps = and quotes", "K=\"a=b\"\n", {{"K", "\"a=b\""}}},
      {"later line wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"leading = gives the empty key", "=x\n", {{"", "x"}}},
      {"unicode white space trimmed", "\u3000K=v\u00a0\n", {{"K", "v"}}},
      {"indented comment skipped", "   # K=v\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_env_text(c.text), c.expected);
  }
}

TEST(FirstLaunchEnvText, SortsPairLinesByBytes) {
  EXPECT_EQ(first_launch_env_text(parse_env_text("B=2\nA=1\n# comment\n")), "A=1\nB=2\n");
  // "=" sorts after digits: the longer key with a digit comes first.
  EXPECT_EQ(first_launch_env_text(parse_env_text("KEY=x\nKEY1=y\n")), "KEY1=y\nKEY=x\n");
  EXPECT_EQ(first_launch_env_text({}), "\n");
}

TEST(MergeUserEnvText, Table) {
  struct Case {
    const char* name;
    std::string tmpl, user, expected;
  };
  const Case cases[] = {
      {"managed key forced", "NORVU_CLIENT_ID=new\n", "NORVU_CLIENT_ID=old\nX=1\n",
       "NORVU_CLIENT_ID=new\nX=1\n"},
      {"managed key with empty template value left alone", "NORVU_CLIENT_ID=\n",
       "NORVU_CLIENT_ID=old\n", "NORVU_CLIENT_ID=old\n"},
      {"managed key empty in user file filled", "NORVU_OAUTH_URL=https://a\n", "NORVU_OAUTH_URL=\n",
       "NORVU_OAUTH_URL=https://a\n"},
      {"unmanaged empty value filled", "OTHER=v\n", "OTHER=\nZ=1\n", "OTHER=v\nZ=1\n"},
      {"unmanaged set value kept", "OTHER=v\n", "OTHER=mine\n", "OTHER=mine\n"},
      {"user-only key untouched", "A=1\n", "A=1\nMINE=x\n", "A=1\nMINE=x\n"},
      {"missing key appended after trimming", "A=1\nNEW=2\n", "A=1\n\n\n",
       "A=1\n\n# \u2014 Auto-added by app update \u2014\nNEW=2\n"},
      {"missing key with empty template value appended", "E=\n", "A=1\n",
       "A=1\n\n# \u2014 Auto-added by app update \u2014\nE=\n"},
      {"CRLF file kept, last line end replaced by block", "A=1\nN=2\n", "A=1\r\nB=2\r\n",
       "A=1\r\nB=2\n\n# \u2014 Auto-added by app update \u2014\nN=2\n"},
      {"CRLF file with managed change keeps CRLF", "NORVU_PHONE_DEV_MODE=false\n",
       "NORVU_PHONE_DEV_MODE=true\r\nX=1\r\n", "NORVU_PHONE_DEV_MODE=false\r\nX=1\r\n"},
      {"already merged is unchanged", "NORVU_SUPABASE_URL=u\nA=\n", "NORVU_SUPABASE_URL=u\nA=\n",
       "NORVU_SUPABASE_URL=u\nA=\n"},
      {"managed key forced on its own lines only", "NORVU_CLIENT_ID=new\n",
       "# NORVU_CLIENT_ID=old\nMY_NORVU_CLIENT_ID=old\n  NORVU_CLIENT_ID=old\r\n"
       "X=NORVU_CLIENT_ID=old\n",
       "# NORVU_CLIENT_ID=old\nMY_NORVU_CLIENT_ID=old\n  NORVU_CLIENT_ID=new\r\n"
       "X=NORVU_CLIENT_ID=old\n"},
      {"every line of the managed user value forced", "NORVU_CLIENT_ID=new\n",
       "NORVU_CLIENT_ID=old\nNORVU_CLIENT_ID=mid\nNORVU_CLIENT_ID=old\n",
       "NORVU_CLIENT_ID=new\nNORVU_CLIENT_ID=mid\nNORVU_CLIENT_ID=new\n"},
      {"managed empty value filled, commented old value kept", "NORVU_OAUTH_URL=https://a\n",
       "#NORVU_OAUTH_URL=https://mine\nNORVU_OAUTH_URL=\n",
       "#NORVU_OAUTH_URL=https://mine\nNORVU_OAUTH_URL=https://a\n"},
      {"empty value filled on the line that counts", "OTHER=v\n", "OTHER=old\nOTHER=\n",
       "OTHER=old\nOTHER=v\n"},
      {"empty value after an earlier empty line", "OTHER=v\n", "OTHER=\nOTHER=b\nOTHER=\n",
       "OTHER=\nOTHER=b\nOTHER=v\n"},
      {"empty value not filled inside a longer key", "OTHER=v\n", "MY_OTHER=x\nOTHER=\n",
       "MY_OTHER=x\nOTHER=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = merge_user_env_text(parse_env_text(c.tmpl), c.user);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(merge_user_env_text(parse_env_text(c.tmpl), once), once) << "a second start changes it";
  }
}

TEST(MergeUserEnvText, EveryManagedKeyTakesTheTemplatesValue) {
  for (const std::string key : {"NORVU_CLIENT_ID", "NORVU_OAUTH_URL", "NORVU_BACKEND_URL",
                                "NORVU_SUPABASE_URL", "NORVU_SUPABASE_ANON_KEY",
                                "NORVU_PHONE_DEV_MODE"}) {
    SCOPED_TRACE(key);
    const std::string tmpl = key + "=new\nOTHER=t\n";
    EXPECT_EQ(merge_user_env_text(parse_env_text(tmpl), "A=1\n" + key + "=old\nOTHER=mine\n"),
              "A=1\n" + key + "=new\nOTHER=mine\n");
    // The template's empty value leaves the user's alone.
    EXPECT_EQ(merge_user_env_text(parse_env_text(key + "=\n"), key + "=old\n"), key + "=old\n");
  }
}

TEST(MergeUserEnvText, TwoMissingKeysInEitherOrder) {
  std::string out = merge_user_env_text(parse_env_text("X=1\nY=2\n"), "A=0\n\n");
  const std::string head = "A=0\n\n# \u2014 Auto-added by app update \u2014\n";
  EXPECT_TRUE(out == head + "X=1\nY=2\n" || out == head + "Y=2\nX=1\n") << out;
}

TEST(ManagedKeys, ExactNamesOnly) {
  for (const char* k : {"NORVU_CLIENT_ID", "NORVU_OAUTH_URL", "NORVU_BACKEND_URL",
                        "NORVU_SUPABASE_URL", "NORVU_SUPABASE_ANON_KEY", "NORVU_PHONE_DEV_MODE"})
    EXPECT_TRUE(is_managed_env_key(k)) << k;
  EXPECT_FALSE(is_managed_env_key("norvu_client_id"));
  EXPECT_FALSE(is_managed_env_key("NORVU_CLIENT_ID "));
}

class SyncUserEnvFile : public ::testing::Test {
 protected:
  TempDir dir{"norvu-envsync"};
  std::filesystem::path r = dir / "res", a = dir / "app", log = dir / "log.txt";
  void SetUp() override { std::filesystem::create_directories(r); }
  std::string log_text() { return std::filesystem::exists(log) ? read_file(log) : ""; }
};

TEST_F(SyncUserEnvFile, MissingTemplateLogsErrorAndGivesNothing) {
  EXPECT_FALSE(sync_user_env_file(r, a, log));
  EXPECT_NE(log_text().find("ERROR No bundled .env.electron at \"" + (r / ".env.electron").string() + "\""),
            std::string::npos);
}

TEST_F(SyncUserEnvFile, FirstLaunchCreatesSortedFile) {
  write_file(r / ".env.electron", "# header\nB=2\nA=1\nK = v \n");
  auto path = sync_user_env_file(r, a, log);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, a / ".env");
  EXPECT_EQ(read_file(a / ".env"), "A=1\nB=2\nK = v\n");
  EXPECT_NE(log_text().find("INFO First launch \u2014 creating \"" + (a / ".env").string() + "\" from template"),
            std::string::npos);
}

TEST_F(SyncUserEnvFile, LaterLaunchUpdatesOnlyWhenChanged) {
  write_file(r / ".env.electron", "NORVU_CLIENT_ID=new\n");
  std::filesystem::create_directories(a);
  write_file(a / ".env", "NORVU_CLIENT_ID=old\n");
  ASSERT_TRUE(sync_user_env_file(r, a, log));
  EXPECT_EQ(read_file(a / ".env"), "NORVU_CLIENT_ID=new\n");
  EXPECT_NE(log_text().find("INFO Updated user .env with managed keys"), std::string::npos);
  std::filesystem::remove(log);
  ASSERT_TRUE(sync_user_env_file(r, a, log));
  EXPECT_EQ(log_text(), "") << "an unchanged file is not rewritten";
}

TEST_F(SyncUserEnvFile, UserFileNotUtf8IsLeftAlone) {
  write_file(r / ".env.electron", "NORVU_CLIENT_ID=new\nX=1\n");
  std::filesystem::create_directories(a);
  const std::string bad = "NORVU_CLIENT_ID=\xff\xfe\n";
  write_file(a / ".env", bad);
  auto path = sync_user_env_file(r, a, log);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(a / ".env"), bad);
  EXPECT_EQ(log_text(), "");
}

TEST_F(SyncUserEnvFile, UnreadableUserFileOrTemplateIsLeftAlone) {
  write_file(r / ".env.electron", "NORVU_CLIENT_ID=new\nX=1\n");
  std::filesystem::create_directories(a / ".env");  // a folder: it cannot be read
  auto path = sync_user_env_file(r, a, log);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, a / ".env");
  EXPECT_TRUE(std::filesystem::is_empty(a / ".env"));
  EXPECT_EQ(log_text(), "") << "nothing is logged for an unreadable user file";

  std::filesystem::remove(r / ".env.electron");
  std::filesystem::create_directories(r / ".env.electron");
  EXPECT_FALSE(sync_user_env_file(r, a, log));
  EXPECT_EQ(log_text(), "");
}

TEST_F(SyncUserEnvFile, TemplateNotUtf8GivesNothingSilently) {
  write_file(r / ".env.electron", "A=\xff\n");
  EXPECT_FALSE(sync_user_env_file(r, a, log));
  EXPECT_FALSE(std::filesystem::exists(a / ".env"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(SyncUserEnvFile, AppDataDirThatCannotBeMadeGivesNothing) {
  write_file(r / ".env.electron", "A=1\n");
  write_file(dir / "blocker", "");
  EXPECT_FALSE(sync_user_env_file(r, dir / "blocker" / "app", log));
}

// The user env file holds the user's keys: it is the user's alone, and a link at its name is
// never followed, whether it points at nothing or at a file.
TEST_F(SyncUserEnvFile, TheUserFileIsPrivateAndNeverALink) {
  namespace fs = std::filesystem;
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
  const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  write_file(r / ".env.electron", "NORVU_CLIENT_ID=new\n");
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(sync_user_env_file(r, a, log));
  EXPECT_EQ(mode(a / ".env"), private_file) << "made at the first launch";
  fs::permissions(a / ".env", open_file);
  ASSERT_TRUE(sync_user_env_file(r, a, log));
  EXPECT_EQ(mode(a / ".env"), private_file) << "an unchanged file made by an earlier version";
  write_file(a / ".env", "NORVU_CLIENT_ID=old\n");
  fs::permissions(a / ".env", open_file);
  ASSERT_TRUE(sync_user_env_file(r, a, log));
  EXPECT_EQ(read_file(a / ".env"), "NORVU_CLIENT_ID=new\n");
  EXPECT_EQ(mode(a / ".env"), private_file) << "rewritten";
  ::umask(old_mask);

  struct Case {
    const char* name;
    bool target_exists;
  } cases[] = {{"a dangling link", false}, {"a link to a file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    const fs::path target = elsewhere / "target";
    if (c.target_exists) write_file(target, "NORVU_CLIENT_ID=old\n");
    fs::remove(a / ".env");
    fs::create_symlink(target, a / ".env");
    fs::remove(log);
    EXPECT_FALSE(sync_user_env_file(r, a, log));
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) EXPECT_EQ(read_file(target), "NORVU_CLIENT_ID=old\n");
    EXPECT_NE(log_text().find("ERROR Refusing to follow the link at \"" + (a / ".env").string() +
                              "\": the user env file must be a file"),
              std::string::npos)
        << log_text();
    EXPECT_TRUE(fs::is_symlink(a / ".env"));
  }
}

}  // namespace
}  // namespace norvu::backend
