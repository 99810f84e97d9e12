#include "platform/scheme_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvu::platform {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes beside the target and renames, so a reader never sees half a file.
Result<void> write_atomic(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return error("cannot create " + path.parent_path().string() + ": " + ec.message());
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return error("cannot replace " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace

std::optional<fs::path> user_config_folder() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute())
    return fs::path(c);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config";
  return std::nullopt;
}

Result<std::string> desktop_entry_text(const SchemeHandler& h) {
  // Exec quoting: inside double quotes escape " ` $ \ ; a literal % is %%. The key file then
  // escapes each backslash once more.
  std::string quoted = "\"";
  for (char c : h.executable.string()) {
    if (c == '\n' || c == '\r' || c == '\0') return error("executable path holds a line break");
    if (c == '\\') quoted += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$') quoted += std::string("\\\\") + c;
    else if (c == '%') quoted += "%%";
    else quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=" + h.name + "\nExec=" + quoted +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + h.scheme + ";\n";
}

std::string set_default_handler(const std::string& mimeapps, const std::string& mime_type,
                                const std::string& entry) {
  const std::string section = "[Default Applications]";
  const std::string line = mime_type + "=" + entry;
  std::istringstream in(mimeapps);
  std::string out, l;
  bool in_section = false, seen_section = false, written = false;
  while (std::getline(in, l)) {
    if (!l.empty() && l.front() == '[') {
      if (in_section && !written) {
        out += line + "\n";
        written = true;
      }
      in_section = l == section;
      seen_section = seen_section || in_section;
    } else if (in_section && l.rfind(mime_type + "=", 0) == 0) {
      if (!written) out += line + "\n";
      written = true;
      continue;
    }
    out += l + "\n";
  }
  if (!written) {
    if (!seen_section) {
      if (!out.empty() && out != "\n") out += "\n";
      out += section + "\n";
    }
    out += line + "\n";
  }
  return out;
}

Result<void> register_scheme_handler(const SchemeHandler& h, const fs::path& data_home,
                                     const fs::path& config_home) {
  auto entry = desktop_entry_text(h);
  if (!entry) return error(entry.error());
  const std::string entry_name = h.id + ".desktop";
  if (auto r = write_atomic(data_home / "applications" / entry_name, entry.value()); !r) return r;
  const fs::path list = config_home / "mimeapps.list";
  return write_atomic(list, set_default_handler(read_all(list), "x-scheme-handler/" + h.scheme,
                                                entry_name));
}

}  // namespace norvu::platform
