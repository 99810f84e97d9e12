// Fuzz target: the env-file reader and the settings' value parsing.
//
// Input: an env file, then optionally a NUL byte and environment entries ("NAME=value", one
// a line). The file goes through parse_dotenv and then through load_settings twice: once as
// the env file named by NORVU_PHONE_ENV_FILE, once as the program folder's ".env.electron"
// (read both as the env file and for the managed keys). A value that does not parse must
// end in SettingsError, never in another failure; a loaded port lies in 0..65535.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "zeph/base/text.h"
#include "zeph/store/settings.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("settings_env_fuzz." + std::to_string(::getpid()));
    fs::create_directories(d / "program");
    return d;
  }();
  return dir;
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void check_parsed(const std::string& text) {
  for (const auto& [key, value] : zeph::parse_dotenv(text)) {
    if (key.empty()) fail("an empty key", text);
    if (zeph::trim(key) != key) fail("a key with blanks at an end", key);
    if (key.find('=') != std::string::npos) fail("a key holding '='", key);
    if (key.find('\n') != std::string::npos) fail("a key holding a line break", key);
  }
}

void check_loaded(const zeph::EnvMap& env, const fs::path& program_dir) {
  try {
    const auto s = zeph::load_settings(env, program_dir);
    if (s.BACKEND_PORT < 0 || s.BACKEND_PORT > 65535)
      fail("a port out of range", std::to_string(s.BACKEND_PORT));
    (void)s.to_settings_dict();
  } catch (const zeph::SettingsError& e) {
    const std::string_view what = e.what();
    if (what.find(": the value from ") == std::string_view::npos) fail("an unexpected text", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string file(input.substr(0, nul));
  zeph::EnvMap env;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      auto line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      auto eq = line.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  check_parsed(file);

  // The settings file is looked for in DATA_DIR: keep it inside the scratch folder unless
  // the input names another one.
  const auto& dir = scratch();
  env.try_emplace("NORVU_PHONE_DATA_PATH", (dir / "data").string());

  const auto named = dir / "named.env";
  write_file(named, file);
  auto with_file = env;
  with_file["NORVU_PHONE_ENV_FILE"] = named.string();
  check_loaded(with_file, dir / "program");

  write_file(dir / "program" / ".env.electron", file);
  auto without = env;
  without.erase("NORVU_PHONE_ENV_FILE");
  without.erase("NORVUTALON_ENV_FILE");
  check_loaded(without, dir / "program");
  return 0;
}
