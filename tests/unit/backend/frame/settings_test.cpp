// Building the settings: environment, env files, defaults, managed keys, the settings file,
// and the rules by which app settings are applied.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/test_env.h"
#include "zeph/store/settings.h"

namespace zeph {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using norvu::test::TempDir;
using norvu::test::write_file;

class SettingsLoad : public ::testing::Test {
 protected:
  // The environment of a load: the data folder inside the temporary folder.
  EnvMap env(EnvMap extra = {}) {
    EnvMap e{{"NORVU_PHONE_DATA_PATH", (tmp / "data").string()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  fs::path prog() { return tmp / "prog"; }
  void SetUp() override { fs::create_directories(prog()); }
  TempDir tmp;
};

TEST_F(SettingsLoad, DefaultsWithNothingSet) {
  auto s = load_settings(env(), prog());
  EXPECT_EQ(s.DATA_DIR, tmp / "data");
  EXPECT_EQ(s.NORVU_CLIENT_ID, "norvu-phone-desktop");
  EXPECT_EQ(s.BACKEND_HOST, "127.0.0.1");
  EXPECT_EQ(s.BACKEND_PORT, 18741);
  EXPECT_FALSE(s.NORVU_PHONE_DEV_MODE);
  EXPECT_EQ(s.LANGUAGE, "system");
  EXPECT_EQ(s.THEME, "dark");
  EXPECT_TRUE(s.RECAP_AEC_ENABLED);
  EXPECT_FALSE(s.RECAP_HEADSET_MODE);
  EXPECT_EQ(s.NORVU_BACKEND_URL, NORVU_DEFAULT_API_URL);
  EXPECT_TRUE(s.env_files.empty());
}

TEST_F(SettingsLoad, DataDirPrecedence) {
  struct Case {
    const char* name;
    EnvMap env;
    fs::path want;
  };
  std::vector<Case> cases = {
      {"program directory", {}, prog() / "data"},
      {"legacy variable", {{"NORVUTALON_DATA_PATH", "/tmp/legacy"}}, "/tmp/legacy"},
      {"new variable wins",
       {{"NORVUTALON_DATA_PATH", "/tmp/legacy"}, {"NORVU_PHONE_DATA_PATH", "/tmp/new"}},
       "/tmp/new"},
      {"empty new variable counts as unset",
       {{"NORVU_PHONE_DATA_PATH", ""}, {"NORVUTALON_DATA_PATH", "/tmp/legacy"}},
       "/tmp/legacy"},
      {"DATA_DIR setting wins",
       {{"NORVU_PHONE_DATA_PATH", "/tmp/new"}, {"DATA_DIR", "/tmp/explicit"}},
       "/tmp/explicit"},
      {"data_dir in lower case",
       {{"NORVU_PHONE_DATA_PATH", "/tmp/new"}, {"data_dir", "/tmp/lower"}},
       "/tmp/lower"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_settings(c.env, prog()).DATA_DIR, c.want);
  }
}

TEST_F(SettingsLoad, ProgramDirectoryEnvFilesAndEnvironment) {
  write_file(prog() / ".env.electron", "THEME=light\nLANGUAGE=fr\nMIC_DEVICE_ID=from-electron\n");
  write_file(prog() / ".env.local", "THEME=system\nmic_device_id=from-local\n");
  auto s = load_settings(env(), prog());
  EXPECT_EQ(s.THEME, "system");  // the later file wins
  EXPECT_EQ(s.LANGUAGE, "fr");
  EXPECT_EQ(s.MIC_DEVICE_ID, "from-local");
  ASSERT_EQ(s.env_files.size(), 2u);
  EXPECT_EQ(s.env_files[0].filename(), ".env.electron");

  s = load_settings(env({{"Theme", "dark"}}), prog());
  EXPECT_EQ(s.THEME, "dark");  // the environment wins over both
}

TEST_F(SettingsLoad, NamedEnvFile) {
  write_file(prog() / ".env.electron", "THEME=light\nNORVU_CLIENT_ID=managed-id\n");
  write_file(tmp / "user.env", "THEME=system\nLANGUAGE=en\n");
  write_file(tmp / "legacy.env", "LANGUAGE=fr\n");
  struct Case {
    const char* name;
    EnvMap env;
    std::string theme, language, client_id;
  };
  std::vector<Case> cases = {
      {"new variable",
       {{"NORVU_PHONE_ENV_FILE", (tmp / "user.env").string()}},
       "system",
       "en",
       "norvu-phone-desktop"},
      {"legacy variable",
       {{"NORVUTALON_ENV_FILE", (tmp / "legacy.env").string()}},
       "dark",
       "fr",
       "norvu-phone-desktop"},
      {"new wins over legacy",
       {{"NORVU_PHONE_ENV_FILE", (tmp / "user.env").string()},
        {"NORVUTALON_ENV_FILE", (tmp / "legacy.env").string()}},
       "system",
       "en",
       "norvu-phone-desktop"},
      {"empty counts as unset", {{"NORVU_PHONE_ENV_FILE", ""}}, "light", "system", "managed-id"},
      // A missing named file gives nothing, and still keeps the managed keys from applying.
      {"missing file",
       {{"NORVU_PHONE_ENV_FILE", (tmp / "nope.env").string()}},
       "dark",
       "system",
       "norvu-phone-desktop"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = load_settings(env(c.env), prog());
    EXPECT_EQ(s.THEME, c.theme);
    EXPECT_EQ(s.LANGUAGE, c.language);
    EXPECT_EQ(s.NORVU_CLIENT_ID, c.client_id);
  }
}

TEST_F(SettingsLoad, ManagedKeysFromEnvElectron) {
  struct Case {
    const char* name;
    std::string electron;
    EnvMap env;
    std::string client_id;
    bool dev_mode;
  };
  std::vector<Case> cases = {
      {"replaces the environment",
       "NORVU_CLIENT_ID=managed\n",
       {{"NORVU_CLIENT_ID", "from-env"}},
       "managed",
       false},
      {"blanks around = are not applied",
       "NORVU_CLIENT_ID = managed\n",
       {{"NORVU_CLIENT_ID", "from-env"}},
       "from-env",
       false},
      {"empty value is not applied",
       "NORVU_CLIENT_ID=\n",
       {{"NORVU_CLIENT_ID", "from-env"}},
       "from-env",
       false},
      {"quotes are kept", "NORVU_CLIENT_ID=\"quoted\"\n", {}, "\"quoted\"", false},
      {"last line wins", "NORVU_CLIENT_ID=one\nNORVU_CLIENT_ID=two\n", {}, "two", false},
      {"key spelled otherwise is not managed",
       "norvu_client_id=lower\n",
       {{"NORVU_CLIENT_ID", "from-env"}},
       "from-env",
       false},
      {"dev mode switched on here",
       "NORVU_PHONE_DEV_MODE=yes\nNORVU_CLIENT_ID=managed\n",
       {},
       "managed",
       true},
      {"dev mode already on: not applied",
       "NORVU_CLIENT_ID=managed\n",
       {{"NORVU_PHONE_DEV_MODE", "true"}, {"NORVU_CLIENT_ID", "from-env"}},
       "from-env",
       true},
      {"managed dev mode beats the environment",
       "NORVU_PHONE_DEV_MODE=yes\n",
       {{"NORVU_PHONE_DEV_MODE", "false"}},
       "norvu-phone-desktop",
       true},
      {"managed boolean other than 1/yes/true is false",
       "NORVU_PHONE_DEV_MODE=on\n",
       {{"NORVU_PHONE_DEV_MODE", "0"}},
       "norvu-phone-desktop",
       false},
      {"comments and lines without = skipped",
       "# NORVU_CLIENT_ID=commented\nNORVU_CLIENT_ID\n  NORVU_CLIENT_ID=trimmed line  \n",
       {},
       "trimmed line",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dotenv reading of the same file happens first; the managed rule replaces it.
    write_file(prog() / ".env.electron", c.electron);
    auto s = load_settings(env(c.env), prog());
    EXPECT_EQ(s.NORVU_CLIENT_ID, c.client_id);
    EXPECT_EQ(s.NORVU_PHONE_DEV_MODE, c.dev_mode);
  }
}

TEST_F(SettingsLoad, ValuesThatDoNotParseStopTheLoadNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (auto c :
       {Case{"BACKEND_PORT", "12ab"}, Case{"BACKEND_PORT", ""}, Case{"BACKEND_PORT", "70000"},
        Case{"RECAP_HEADSET_MODE", "maybe"}, Case{"norvu_phone_dev_mode", "2"}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    try {
      load_settings(env({{c.key, c.value}}), prog());
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
      std::string upper = c.key;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
      EXPECT_NE(std::string(e.what()).find(upper), std::string::npos) << e.what();
    }
  }
  // The same from an env file.
  write_file(prog() / ".env.local", "BACKEND_PORT=eighty\n");
  EXPECT_THROW(load_settings(env(), prog()), SettingsError);
}

TEST_F(SettingsLoad, TypedValues) {
  struct Case {
    const char* value;
    bool want;
  };
  for (auto c : {Case{"1", true}, Case{"0", false}, Case{"TRUE", true}, Case{"False", false},
                 Case{"yes", true}, Case{"No", false}, Case{"on", true}, Case{"OFF", false},
                 Case{"t", true}, Case{"F", false}, Case{"y", true}, Case{"n", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(load_settings(env({{"RECAP_HEADSET_MODE", c.value}}), prog()).RECAP_HEADSET_MODE,
              c.want);
  }
  EXPECT_EQ(load_settings(env({{"BACKEND_PORT", "8080"}}), prog()).BACKEND_PORT, 8080);
}

TEST_F(SettingsLoad, AppSettingsFile) {
  fs::create_directories(tmp / "data");
  write_file(tmp / "data" / "app_settings.json",
             R"({"language": "fr", "theme": "blue", "recap_aec_enabled": 0})");
  write_file(tmp / "user.env", "LANGUAGE=en\n");
  const EnvMap with_env_file{{"NORVU_PHONE_ENV_FILE", (tmp / "user.env").string()}, {"THEME", "light"}};
  auto s = load_settings(env(with_env_file), prog());
  EXPECT_EQ(s.LANGUAGE, "fr");  // the file over the env file
  EXPECT_EQ(s.THEME, "light");  // not accepted: unchanged
  EXPECT_FALSE(s.RECAP_AEC_ENABLED);

  for (std::string bad : {"not json", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(bad);
    write_file(tmp / "data" / "app_settings.json", bad);
    auto t = load_settings(env(with_env_file), prog());
    EXPECT_EQ(t.LANGUAGE, "en");
  }
}

// Every Linux desktop session sets LANGUAGE to its locale list, and the desktop program hands
// its environment to the service: the variable is not the app setting there.
TEST_F(SettingsLoad, TheSessionsLocaleListIsNotTheLanguageSetting) {
  fs::create_directories(tmp / "data");
  write_file(tmp / "user.env", "LANGUAGE=fr\n");
  struct Case {
    const char* name;
    EnvMap env;
    const char* settings_file;  // null: none
    std::string language;
  };
  const std::string env_file = (tmp / "user.env").string();
  const Case cases[] = {
      {"a desktop session's locale list", {{"LANGUAGE", "en_US:en"}}, nullptr, "system"},
      {"an accepted value in the environment", {{"LANGUAGE", "fr"}}, nullptr, "system"},
      {"another letter case", {{"language", "en"}, {"Language", "fr"}}, nullptr, "system"},
      {"the env file", {{"LANGUAGE", "en_US:en"}, {"NORVU_PHONE_ENV_FILE", env_file}}, nullptr, "fr"},
      {"the settings file", {{"LANGUAGE", "en_US:en"}}, R"({"language": "en"})", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp / "data" / "app_settings.json");
    if (c.settings_file) write_file(tmp / "data" / "app_settings.json", c.settings_file);
    auto s = load_settings(env(c.env), prog());
    EXPECT_EQ(s.LANGUAGE, c.language);
    EXPECT_EQ(s.to_settings_dict().at("language"), c.language.c_str());
  }
  // The other settings still come from the environment.
  EXPECT_EQ(load_settings(env({{"THEME", "light"}, {"mic_device_id", "m-1"}}), prog()).MIC_DEVICE_ID, "m-1");
}

TEST(Dotenv, Grammar) {
  auto kv = parse_dotenv(
      "\xEF\xBB\xBF# comment\n"
      "\n"
      "A=1\n"
      "  B = two  \n"
      "export C=3\n"
      "D=\"quoted # not a comment\"\n"
      "E='single'\n"
      "F=plain # a comment\n"
      "G=\"esc\\\"aped\\n\"\n"
      "no_equals_line\n"
      "H=\r\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"},      {"B", "two"},   {"C", "3"},           {"D", "quoted # not a comment"},
      {"E", "single"}, {"F", "plain"}, {"G", "esc\"aped\n"}, {"H", ""}};
  EXPECT_EQ(kv, want);
}

TEST(AppSettingsRules, ApplyAndOrder) {
  Settings s;
  struct Case {
    const char* json;
    std::string language, theme, mic_id;
    bool aec, headset;
  };
  std::vector<Case> cases = {
      {R"({"language": "en", "theme": "light"})", "en", "light", "", true, false},
      {R"({"language": "de", "theme": 3})", "system", "dark", "", true, false},
      {R"({"mic_device_id": 5})", "system", "dark", "", true, false},
      {R"({"mic_device_id": "m1", "other": "x"})", "system", "dark", "m1", true, false},
      {R"({"recap_aec_enabled": null, "recap_headset_mode": "x"})", "system", "dark", "", false,
       true},
      {R"({"recap_aec_enabled": "", "recap_headset_mode": [0]})", "system", "dark", "", false,
       true},
      {R"({"recap_aec_enabled": [], "recap_headset_mode": {"a": 1}})", "system", "dark", "", false,
       true},
      {R"({"recap_aec_enabled": {}, "recap_headset_mode": 0.5})", "system", "dark", "", false,
       true},
      {R"({"recap_aec_enabled": 0.0, "recap_headset_mode": -1})", "system", "dark", "", false,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    Settings t;
    t.apply_settings_dict(json::parse(c.json).as_object());
    EXPECT_EQ(t.LANGUAGE, c.language);
    EXPECT_EQ(t.THEME, c.theme);
    EXPECT_EQ(t.MIC_DEVICE_ID, c.mic_id);
    EXPECT_EQ(t.RECAP_AEC_ENABLED, c.aec);
    EXPECT_EQ(t.RECAP_HEADSET_MODE, c.headset);
  }
  std::vector<std::string> keys;
  for (auto& kv : s.to_settings_dict()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"language", "theme", "mic_device_id", "mic_device_label",
                                      "recap_aec_enabled", "recap_headset_mode"}));
}

}  // namespace
}  // namespace zeph
