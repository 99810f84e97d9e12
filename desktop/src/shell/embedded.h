// Files compiled into the program at build time (tools/embed_pages.cpp writes their table):
// the page files, each one brotli stream keyed by its path from the build folder, the
// SHA-256 hashes of the page's scripts for the content-security policy, and the shell's own
// scripts for the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvu::shell {

struct EmbeddedFile {
  const char* path;            // "/index.html", "/assets/app.js"
  const unsigned char* data;   // brotli stream
  std::size_t size;            // compressed size
  std::size_t original_size;
};

struct EmbeddedScript {
  const char* name;  // file name in desktop/src/shell/scripts
  const char* text;
  std::size_t size;
};

namespace embedded {
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFileCount;
extern const char* const kScriptHashes[];  // "'sha256-<base64>'"
extern const std::size_t kScriptHashCount;
extern const EmbeddedScript kShellScripts[];
extern const std::size_t kShellScriptCount;
}  // namespace embedded

// The file for a path, decompressed: the path itself, then path + ".html", then
// path + "/index.html", then "/index.html". Nothing only when even that is missing.
struct ServedFile {
  std::string path;  // the file that answered
  std::string body;
};
std::optional<ServedFile> serve_page_file(std::string_view path);

// The embedded file path that a request path of the application origin names: its escapes
// decoded ("/a%20b.js" names "/a b.js"); kept as it came when they do not decode; "/" for none.
std::string page_path_of_request(const char* request_path);

// The decompressed bytes of one embedded file, nothing when absent or corrupt.
std::optional<std::string> page_file(std::string_view path);

// A shell script by file name; empty when absent.
std::string_view shell_script(std::string_view name);

// Content type by extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace norvu::shell
