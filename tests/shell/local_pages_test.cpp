/*
 * Checks the local page helpers: where with_policy_meta inserts the escaped policy meta,
 * extension-based content types, local_reply's fallback to the index page, and when a frame on the
 * local scheme is refused inside a foreign page.
 */
#include "shell/local_pages.h"

#include <gtest/gtest.h>

namespace kilu::shell {
namespace {

TEST(LocalPages, PolicyMetaLandsFirstInTheHead) {
  // The expected tag: the policy's double quotes, "<" and "&" become entities, while its single
  // quotes stay as written.
  const std::string meta =
      R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self' &quot;x&quot; &lt;&amp;">)";
  const std::string policy = "script-src 'self' \"x\" <&";
  struct Case {
    const char* page;
    const char* expected_prefix;  // what comes before the meta
  } cases[] = {
      {"<!doctype html><html lang=\"pt-BR\"><HEAD data-x=1><title>t</title></head></html>",
       "<!doctype html><html lang=\"pt-BR\"><HEAD data-x=1>"},
      // <header> is not the head element.
      {"<!DOCTYPE html><html><body><header>x</header></body></html>", "<!DOCTYPE html><html>"},
      {"<!DOCTYPE html><p>no html tag</p>", "<!DOCTYPE html>"},
      {"<p>bare</p>", ""},
  };
  // The meta goes right after the head start tag, matched regardless of case and with its
  // attributes kept; with no head it follows the html tag, then the doctype, and otherwise the
  // page start. "<header>" does not count as head.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string out = with_policy_meta(c.page, policy);
    std::string prefix = c.expected_prefix;
    // Together the three checks prove the output is exactly prefix, meta and the rest of the page
    // unchanged.
    ASSERT_EQ(out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(out.substr(prefix.size(), meta.size()), meta);
    EXPECT_EQ(out.substr(prefix.size() + meta.size()), std::string(c.page).substr(prefix.size()));
  }
}

TEST(LocalPages, ContentTypes) {
  EXPECT_EQ(content_type_for("/offline.html"), "text/html");
  // Extensions match regardless of case.
  EXPECT_EQ(content_type_for("/capture.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/kilu-icon.png"), "image/png");
  // A dot in a directory name is no extension, so this falls back to octet-stream.
  EXPECT_EQ(content_type_for("/assets.d/noextension"), "application/octet-stream");
  EXPECT_TRUE(is_html_key("/index.html"));
  EXPECT_FALSE(is_html_key("/desktop.css"));
}

// Any path without its own asset, including "" and "/", is answered with /index.html carrying the
// policy meta; "/offline.css/x" is not the stylesheet.
TEST(LocalPages, EveryPathWithoutAnAssetAnswersThePlaceholder) {
  const AssetLookup assets = [](std::string_view key) -> std::optional<std::string> {
    if (key == "/index.html") return std::string("<html><head></head>placeholder</html>");
    if (key == "/offline.css") return std::string("body{}");
    return std::nullopt;
  };
  const std::string placeholder =
      "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\">"
      "</head>placeholder</html>";
  for (const char* path : {"", "/", "/index.html", "/nope", "/nope/", "/a/b.css", "/offline.css/x"}) {
    SCOPED_TRACE(path);
    auto reply = local_reply(path, assets, "p");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->content_type, "text/html;charset=utf-8");
    EXPECT_EQ(reply->body, placeholder);
  }
  auto css = local_reply("/offline.css", assets, "p");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->content_type, "text/css;charset=utf-8");
  EXPECT_EQ(css->body, "body{}");
  // With no index asset either, no path can be answered and the reply is empty.
  EXPECT_FALSE(local_reply(
      "/nope", [](std::string_view) { return std::optional<std::string>(); }, "p"));
}

// is_foreign_local_frame(scheme, origin, request, first party) refuses a request on the local
// scheme, whatever its case or host, unless the first party is the local origin itself. Matching
// is exact: "localhost.evil" fails, while a differently cased host passes. Requests on other
// schemes are never refused.
TEST(LocalPages, LocalFramesOnlyInsideLocalPages) {
  struct Case {
    const char* request;
    const char* first_party;
    bool refused;
  } cases[] = {
      {"kilu://localhost/offline.html", "https://vazaz.kilu.app/", true},
      {"KILU://localhost/capture.html", "https://vazaz.kilu.app/sala", true},
      {"kilu://localhost/offline.html", "", true},
      {"kilu://localhost/offline.html", "kilu://localhost.evil/x", true},
      {"kilu://other/offline.html", "https://vazaz.kilu.app/", true},
      {"kilu://localhost/index.html", "kilu://localhost/offline.html", false},
      {"kilu://localhost/index.html", "kilu://LOCALHOST", false},
      {"https://vazaz.kilu.app/frame", "https://vazaz.kilu.app/", false},
      {"about:blank", "https://vazaz.kilu.app/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_foreign_local_frame("kilu", "kilu://localhost", c.request, c.first_party), c.refused)
        << c.request << " in " << c.first_party;
  }
}

}  // namespace
}  // namespace kilu::shell
