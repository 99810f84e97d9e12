// The shell's pure parts: the embedded page files and their fallback chain, the content-
// security policy and the link-opening rule.
#include <gtest/gtest.h>

#include "shell/csp.h"
#include "shell/embedded.h"
#include "shell/shell.h"
#include "support/test_env.h"

namespace norvu::shell {
namespace {

TEST(EmbeddedPages, FallbackChain) {
  auto index = page_file("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, test::read_file(std::string(NORVU_SOURCE_DIR) + "/frontend/dist/index.html"));
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {{"/index.html", "/index.html"},
                        {"/", "/index.html"},
                        {"/index", "/index.html"},
                        {"/calls/42", "/index.html"},
                        {"", "/index.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto f = serve_page_file(c.request);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, c.served);
    EXPECT_EQ(f->body, *index);
  }
  // Request paths name the files with their escapes decoded.
  EXPECT_EQ(page_path_of_request("/assets/a%20b.js"), "/assets/a b.js");
  EXPECT_EQ(page_path_of_request("/%C3%A9.html"), "/\u00e9.html");
  EXPECT_EQ(page_path_of_request("/100%zz"), "/100%zz") << "an undecodable path is kept";
  EXPECT_EQ(page_path_of_request(nullptr), "/");
  EXPECT_EQ(serve_page_file(page_path_of_request("/index%2Ehtml"))->path, "/index.html");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/a.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("/x"), "application/octet-stream");
}

TEST(EmbeddedPages, ShellScriptsAreCompiledIn) {
  EXPECT_NE(shell_script("bridge.js").find("__NORVU__"), std::string_view::npos);
  EXPECT_NE(shell_script("element_picker.js").find("__zephInspectorReady"), std::string_view::npos);
  EXPECT_TRUE(shell_script("missing.js").empty());
}

TEST(ContentSecurityPolicy, DirectivesInOrderWithHashes) {
  std::string csp = content_security_policy({"'sha256-AAA='", "'sha256-BBB='"});
  const char* order[] = {"default-src ", "; connect-src ", "; script-src ", "; style-src ",
                         "; font-src ", "; img-src ", "; media-src ", "; frame-src ",
                         "; object-src 'none'", "; base-uri 'self'", "; form-action 'self'"};
  std::size_t pos = 0;
  for (const char* d : order) {
    SCOPED_TRACE(d);
    auto at = csp.find(d, pos);
    ASSERT_NE(at, std::string::npos);
    pos = at;
  }
  EXPECT_EQ(csp.rfind("default-src 'self' 'unsafe-inline' data: blob: ", 0), 0u);
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:5173 "),
            std::string::npos);
  EXPECT_NE(csp.find("'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos);
  EXPECT_NE(csp.find("https://*." NORVU_WEB_DOMAIN), std::string::npos);
  EXPECT_NE(csp.find("wss://*." NORVU_WEB_DOMAIN), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' data: blob: https: http://127.0.0.1:18741; "), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'self' http://localhost:* http://127.0.0.1:* https:;"), std::string::npos);
}

TEST(LinkOpening, OnlyTheFourKindsWithContent) {
  struct Case {
    const char* url;
    bool open;
  };
  const Case cases[] = {{"https://example.com", true}, {"http://a/b", true},
                        {"mailto:me@x", true},         {"tel:+123", false},
                        {"tel:12", true},              {"https://", false},
                        {"https://a", false},          {"https://-x", false},
                        {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                        {"HTTPS://a.b", false},        {"norvu://localhost/x", false},
                        {"https://\u00e91", true},      {"https://\u00e9", false},
                        {"https://\u00a0x", false},     {"mailto:_x", true},
                        {"tel:1\n", true},              {"http://a\xff", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_openable_url(c.url), c.open);
  }
  EXPECT_EQ(app_url("/index.html"), "norvu://localhost/index.html");
}

}  // namespace
}  // namespace norvu::shell
