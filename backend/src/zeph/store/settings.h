// The service's configuration: one Settings object built at load from the environment
// (names in any letter case), the env file or files, and built-in defaults; the managed
// keys re-applied from the program directory's ".env.electron"; and the user's six app
// settings, read from the settings file at load (and from the store at start, see
// database.h). Read and written on the event loop only once the service runs.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeph {

// A setting's value that does not parse as its type. what() names the key.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::filesystem::path DATA_DIR;
  std::string OPENAI_API_KEY;
  std::string NORVU_CLIENT_ID;
  std::string NORVU_OAUTH_URL;
  std::string NORVU_BACKEND_URL;
  std::string NORVU_SUPABASE_URL;
  std::string NORVU_SUPABASE_ANON_KEY;
  std::string BACKEND_HOST;
  std::int64_t BACKEND_PORT = 18741;
  bool NORVU_PHONE_DEV_MODE = false;
  std::string LANGUAGE = "system";
  std::string THEME = "dark";
  std::string MIC_DEVICE_ID;
  std::string MIC_DEVICE_LABEL;
  bool RECAP_AEC_ENABLED = true;
  bool RECAP_HEADSET_MODE = false;

  // The env files read at load, in the order read (empty: none).
  std::vector<std::filesystem::path> env_files;

  std::filesystem::path app_settings_file() const { return DATA_DIR / "app_settings.json"; }
  // Applies the six app-setting names found in `values`, each by its rule; other keys are
  // ignored.
  void apply_settings_dict(const boost::json::object& values);
  // The six app settings with their current values, in their fixed order.
  boost::json::object to_settings_dict() const;
};

// The environment as name -> value.
using EnvMap = std::map<std::string, std::string>;
EnvMap current_environment();

// The folder of the packaged service, or the checkout's root when the executable lies in a
// development checkout.
std::filesystem::path program_directory();

// Builds the settings (steps: env files, environment, defaults, managed keys, settings
// file). Throws SettingsError for a value that does not parse as its type.
Settings load_settings(const EnvMap& env, const std::filesystem::path& program_dir);

// Reads the settings file when it exists; a file that cannot be used leaves the settings as
// they are and logs the warning.
void load_app_settings(Settings& s);

// Creates DATA_DIR with its missing parents (throws std::filesystem::filesystem_error).
void ensure_data_directories(const Settings& s);

// dotenv text as key -> value, in file order (later lines win). Exposed for tests.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// The app-setting names, in their fixed order.
inline constexpr const char* kAppSettingNames[] = {"language",          "theme",
                                                   "mic_device_id",     "mic_device_label",
                                                   "recap_aec_enabled", "recap_headset_mode"};

// Truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool json_truthy(const boost::json::value& v);

}  // namespace zeph
