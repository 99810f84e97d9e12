#include "shell/embedded.h"

#include <brotli/decode.h>
#include <glib.h>

namespace norvu::shell {

namespace {

const EmbeddedFile* find_file(std::string_view path) {
  for (std::size_t i = 0; i < embedded::kPageFileCount; ++i)
    if (path == embedded::kPageFiles[i].path) return &embedded::kPageFiles[i];
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.original_size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(f.size, f.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != f.original_size)
    return std::nullopt;
  return out;
}

}  // namespace

std::string page_path_of_request(const char* request_path) {
  if (!request_path || !*request_path) return "/";
  char* decoded = g_uri_unescape_string(request_path, nullptr);
  std::string path = decoded ? decoded : request_path;
  g_free(decoded);
  return path;
}

std::optional<std::string> page_file(std::string_view path) {
  const EmbeddedFile* f = find_file(path);
  if (!f) return std::nullopt;
  return decompress(*f);
}

std::optional<ServedFile> serve_page_file(std::string_view path) {
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string candidates[] = {
      p, trimmed + ".html", (trimmed == "/" ? std::string() : trimmed) + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    if (const EmbeddedFile* f = find_file(c)) {
      if (auto body = decompress(*f)) return ServedFile{c, std::move(*body)};
    }
  }
  return std::nullopt;
}

std::string_view shell_script(std::string_view name) {
  for (std::size_t i = 0; i < embedded::kShellScriptCount; ++i)
    if (name == embedded::kShellScripts[i].name)
      return {embedded::kShellScripts[i].text, embedded::kShellScripts[i].size};
  return {};
}

std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Entry { const char* ext; const char* type; };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"wasm", "application/wasm"},
      {"txt", "text/plain"},        {"map", "application/json"},   {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"webmanifest", "application/manifest+json"}};
  for (const auto& e : kTypes)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

}  // namespace norvu::shell
