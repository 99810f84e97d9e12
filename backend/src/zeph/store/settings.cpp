#include "zeph/store/settings.h"

#include "zeph/base/private_files.h"
#include "zeph/base/text.h"

#include "zeph/base/log.h"
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

extern char** environ;

namespace zeph {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::optional<std::string> env_get(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

enum class Kind { Path, Text, Int, Bool };

struct Field {
  const char* name;
  Kind kind;
  void* target;
};

std::vector<Field> fields_of(Settings& s) {
  return {
      {"DATA_DIR", Kind::Path, &s.DATA_DIR},
      {"OPENAI_API_KEY", Kind::Text, &s.OPENAI_API_KEY},
      {"NORVU_CLIENT_ID", Kind::Text, &s.NORVU_CLIENT_ID},
      {"NORVU_OAUTH_URL", Kind::Text, &s.NORVU_OAUTH_URL},
      {"NORVU_BACKEND_URL", Kind::Text, &s.NORVU_BACKEND_URL},
      {"NORVU_SUPABASE_URL", Kind::Text, &s.NORVU_SUPABASE_URL},
      {"NORVU_SUPABASE_ANON_KEY", Kind::Text, &s.NORVU_SUPABASE_ANON_KEY},
      {"BACKEND_HOST", Kind::Text, &s.BACKEND_HOST},
      {"BACKEND_PORT", Kind::Int, &s.BACKEND_PORT},
      {"NORVU_PHONE_DEV_MODE", Kind::Bool, &s.NORVU_PHONE_DEV_MODE},
      {"LANGUAGE", Kind::Text, &s.LANGUAGE},
      {"THEME", Kind::Text, &s.THEME},
      {"MIC_DEVICE_ID", Kind::Text, &s.MIC_DEVICE_ID},
      {"MIC_DEVICE_LABEL", Kind::Text, &s.MIC_DEVICE_LABEL},
      {"RECAP_AEC_ENABLED", Kind::Bool, &s.RECAP_AEC_ENABLED},
      {"RECAP_HEADSET_MODE", Kind::Bool, &s.RECAP_HEADSET_MODE},
  };
}

// Sets a field from text by its type; throws SettingsError naming the key.
void assign(const Field& f, const std::string& value, std::string_view source) {
  switch (f.kind) {
    case Kind::Path:
      *static_cast<fs::path*>(f.target) = value;
      break;
    case Kind::Text:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Int: {
      auto v = parse_int_text(value);
      if (!v)
        throw SettingsError(std::string(f.name) + ": the value from " + std::string(source) +
                            " is not an integer: '" + value + "'");
      if (std::string_view(f.name) == "BACKEND_PORT" && (*v < 0 || *v > 65535))
        throw SettingsError(std::string(f.name) + ": the value from " + std::string(source) +
                            " is not a port number (0 to 65535): '" + value + "'");
      *static_cast<std::int64_t*>(f.target) = *v;
      break;
    }
    case Kind::Bool: {
      auto v = parse_bool_text(value);
      if (!v)
        throw SettingsError(std::string(f.name) + ": the value from " + std::string(source) +
                            " is not a boolean: '" + value + "'");
      *static_cast<bool*>(f.target) = *v;
      break;
    }
  }
}

constexpr std::array<std::string_view, 6> kManagedKeys = {
    "NORVU_CLIENT_ID",    "NORVU_OAUTH_URL",      "NORVU_BACKEND_URL",
    "NORVU_SUPABASE_URL", "NORVU_PHONE_DEV_MODE", "NORVU_SUPABASE_ANON_KEY"};

bool is_set(const EnvMap& env, const char* name) {
  auto v = env_get(env, name);
  return v && !v->empty();
}

// The managed keys of ".env.electron", by the simple line rule (no trimming of key or value,
// no removal of quotes, non-empty values only, last line wins).
void apply_managed_overrides(Settings& s, const fs::path& program_dir) {
  auto text = read_text(program_dir / ".env.electron");
  if (!text) return;
  std::map<std::string, std::string> taken;
  std::istringstream lines(*text);
  std::string raw;
  while (std::getline(lines, raw)) {
    auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    std::string value(line.substr(eq + 1));
    if (value.empty()) continue;
    if (std::find(kManagedKeys.begin(), kManagedKeys.end(), key) == kManagedKeys.end()) continue;
    taken[key] = value;
  }
  for (auto& f : fields_of(s)) {
    auto it = taken.find(f.name);
    if (it == taken.end()) continue;
    auto& value = it->second;
    switch (f.kind) {
      case Kind::Bool: {
        auto v = to_lower(value);
        *static_cast<bool*>(f.target) = v == "1" || v == "yes" || v == "true";
        break;
      }
      case Kind::Int:
        if (auto v = parse_int_text(value)) *static_cast<std::int64_t*>(f.target) = *v;
        break;
      case Kind::Path:
        *static_cast<fs::path*>(f.target) = value;
        break;
      case Kind::Text:
        *static_cast<std::string*>(f.target) = value;
        break;
    }
  }
}

// Whether a setting may come from the environment. On Linux every desktop session sets
// LANGUAGE to its locale list ("en_US:en"), and the desktop program hands its environment on
// to the service: that variable is the locale's, not the app setting, which then comes from
// the env file and the app settings alone.
bool read_from_environment(std::string_view name) {
#if defined(__linux__)
  return name != "LANGUAGE";
#else
  (void)name;
  return true;
#endif
}

bool accepted(std::string_view name, std::string_view v) {
  if (name == "language") return v == "en" || v == "fr" || v == "system";
  if (name == "theme") return v == "dark" || v == "light" || v == "system";
  return true;
}

}  // namespace

EnvMap current_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

fs::path program_directory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  auto dir = exe.parent_path();
  // A development checkout: the executable lies in the checkout's "build" folder, next to the
  // backend's sources.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "build") {
      auto root = p.parent_path();
      if (fs::exists(root / "backend" / "src" / "main.cpp", ec) &&
          fs::exists(root / "CMakeLists.txt", ec))
        return root;
    }
    if (p == p.parent_path()) break;
  }
  return dir;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view all = text;
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
  std::size_t pos = 0;
  while (pos <= all.size()) {
    auto nl = all.find('\n', pos);
    auto line =
        trim(all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto rest = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      char q = rest.front();
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i + 1 < rest.size()) {
          char n = rest[++i];
          switch (n) {
            case 'n':
              value += '\n';
              break;
            case 't':
              value += '\t';
              break;
            case 'r':
              value += '\r';
              break;
            default:
              value += n;
              break;
          }
          continue;
        }
        value += c;
      }
      if (!closed) value = std::string(rest);  // an unmatched quote is kept as written
    } else {
      // An unquoted value ends at a " #" comment.
      auto hash = rest.find(" #");
      value = std::string(trim(hash == std::string_view::npos ? rest : rest.substr(0, hash)));
    }
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

Settings load_settings(const EnvMap& env, const fs::path& program_dir) {
  Settings s;
  s.NORVU_CLIENT_ID = "norvu-phone-desktop";
  s.NORVU_OAUTH_URL = NORVU_DEFAULT_WEB_URL;
  s.NORVU_BACKEND_URL = NORVU_DEFAULT_API_URL;
  s.NORVU_SUPABASE_URL = NORVU_DEFAULT_SUPABASE_URL;
  s.NORVU_SUPABASE_ANON_KEY = NORVU_DEFAULT_SUPABASE_ANON_KEY;
  s.BACKEND_HOST = "127.0.0.1";
  if (is_set(env, "NORVU_PHONE_DATA_PATH"))
    s.DATA_DIR = *env_get(env, "NORVU_PHONE_DATA_PATH");
  else if (is_set(env, "NORVUTALON_DATA_PATH"))
    s.DATA_DIR = *env_get(env, "NORVUTALON_DATA_PATH");
  else
    s.DATA_DIR = program_dir / "data";

  // 1. The env file or files.
  const bool named_env_file =
      is_set(env, "NORVU_PHONE_ENV_FILE") || is_set(env, "NORVUTALON_ENV_FILE");
  std::vector<fs::path> candidates;
  if (is_set(env, "NORVU_PHONE_ENV_FILE"))
    candidates.push_back(*env_get(env, "NORVU_PHONE_ENV_FILE"));
  else if (is_set(env, "NORVUTALON_ENV_FILE"))
    candidates.push_back(*env_get(env, "NORVUTALON_ENV_FILE"));
  else
    for (const char* name : {".env.electron", ".env.local"}) {
      std::error_code ec;
      if (fs::exists(program_dir / name, ec)) candidates.push_back(program_dir / name);
    }
  std::map<std::string, std::pair<std::string, std::string>>
      file_values;  // lower key -> (value, file)
  for (auto& file : candidates) {
    auto text = read_text(file);
    if (!text) continue;
    s.env_files.push_back(file);
    for (auto& [k, v] : parse_dotenv(*text)) file_values[to_lower(k)] = {v, file.string()};
  }

  // 2. Environment (any letter case), then env files, then the default.
  std::map<std::string, std::string> env_lower;  // exact upper-case names win over others
  for (auto& [k, v] : env) env_lower.try_emplace(to_lower(k), v);
  for (auto& f : fields_of(s)) {
    if (read_from_environment(f.name)) {
      if (auto exact = env_get(env, f.name)) {
        assign(f, *exact, "the environment");
        continue;
      }
      if (auto it = env_lower.find(to_lower(f.name)); it != env_lower.end()) {
        assign(f, it->second, "the environment");
        continue;
      }
    }
    if (auto it = file_values.find(to_lower(f.name)); it != file_values.end())
      assign(f, it->second.first, it->second.second);
  }

  // 3. Managed keys.
  if (!s.NORVU_PHONE_DEV_MODE && !named_env_file) apply_managed_overrides(s, program_dir);

  // 4. The app settings file.
  load_app_settings(s);
  return s;
}

void load_app_settings(Settings& s) {
  auto path = s.app_settings_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto text = read_text(path);
  if (!text) {
    SPDLOG_WARN("Could not load app settings from {}: the file cannot be read", path.string());
    return;
  }
  boost::system::error_code jec;
  auto value = json::parse(*text, jec);
  if (jec) {
    SPDLOG_WARN("Could not load app settings from {}: {}", path.string(), jec.message());
    return;
  }
  if (!value.is_object()) {
    SPDLOG_WARN("Could not load app settings from {}: the top level is not an object",
                path.string());
    return;
  }
  s.apply_settings_dict(value.as_object());
}

void ensure_data_directories(const Settings& s) { make_private_directories(s.DATA_DIR); }

bool json_truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0.0;
    case json::kind::string:
      return !v.get_string().empty();
    case json::kind::array:
      return !v.get_array().empty();
    case json::kind::object:
      return !v.get_object().empty();
  }
  return true;
}

void Settings::apply_settings_dict(const json::object& values) {
  auto text_field = [&](const char* name, std::string& target) {
    auto it = values.find(name);
    if (it == values.end() || !it->value().is_string()) return;
    std::string_view v = it->value().get_string();
    if (accepted(name, v)) target = std::string(v);
  };
  auto bool_field = [&](const char* name, bool& target) {
    auto it = values.find(name);
    if (it != values.end()) target = json_truthy(it->value());
  };
  text_field("language", LANGUAGE);
  text_field("theme", THEME);
  text_field("mic_device_id", MIC_DEVICE_ID);
  text_field("mic_device_label", MIC_DEVICE_LABEL);
  bool_field("recap_aec_enabled", RECAP_AEC_ENABLED);
  bool_field("recap_headset_mode", RECAP_HEADSET_MODE);
}

json::object Settings::to_settings_dict() const {
  json::object o;
  o["language"] = LANGUAGE;
  o["theme"] = THEME;
  o["mic_device_id"] = MIC_DEVICE_ID;
  o["mic_device_label"] = MIC_DEVICE_LABEL;
  o["recap_aec_enabled"] = RECAP_AEC_ENABLED;
  o["recap_headset_mode"] = RECAP_HEADSET_MODE;
  return o;
}

}  // namespace zeph
