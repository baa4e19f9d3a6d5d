#include "shell/local_pages.h"

#include <gtest/gtest.h>

namespace kilu::shell {
namespace {

TEST(LocalPages, PolicyMetaLandsFirstInTheHead) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string out = with_policy_meta(c.page, policy);
    std::string prefix = c.expected_prefix;
    ASSERT_EQ(out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(out.substr(prefix.size(), meta.size()), meta);
    EXPECT_EQ(out.substr(prefix.size() + meta.size()), std::string(c.page).substr(prefix.size()));
  }
}

TEST(LocalPages, ContentTypes) {
  EXPECT_EQ(content_type_for("/offline.html"), "text/html");
  EXPECT_EQ(content_type_for("/capture.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/kilu-icon.png"), "image/png");
  EXPECT_EQ(content_type_for("/assets.d/noextension"), "application/octet-stream");
  EXPECT_TRUE(is_html_key("/index.html"));
  EXPECT_FALSE(is_html_key("/desktop.css"));
}

}  // namespace
}  // namespace kilu::shell
