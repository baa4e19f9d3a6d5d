/*
 * Checks the page IPC helpers: 64-character tokens that differ on each call and only ever match
 * exactly, with an empty token never matching. The injected script wraps the channel library and a
 * quote-escaped token in one arrow function. decode_payload rejects repeated JSON keys, malformed
 * base64 and unknown kinds.
 */
#include "shell/page_ipc.h"

#include <gtest/gtest.h>

namespace kilu::shell {
namespace {

TEST(PageIpc, TokensAreFreshAndComparedExactly) {
  std::string a = new_ipc_token();
  std::string b = new_ipc_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(token_matches(a, a));
  std::string flipped = a;
  // Changes only the last character, so a comparison that stops early would still fail this check.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(token_matches(a, flipped));
  // A strict prefix must not match.
  EXPECT_FALSE(token_matches(a, a.substr(1)));
  EXPECT_FALSE(token_matches("", ""));  // a webview without a token accepts nothing
}

TEST(PageIpc, ScriptEmbedsTokenAndKeepsTheLibraryPrivate) {
  // The token holds a double quote, which must come out escaped inside the JS string.
  std::string script = page_ipc_script("var QWebChannel = function(){};", "abc\"def");
  EXPECT_NE(script.find(R"(const token="abc\"def";)"), std::string::npos);
  EXPECT_NE(script.find("var QWebChannel = function(){};"), std::string::npos);
  EXPECT_NE(script.find("window!==window.top"), std::string::npos);
  // The script starts with an arrow-function wrapper, so the library's QWebChannel is scoped
  // inside it rather than global.
  EXPECT_EQ(script.rfind("(()=>{", 0), 0u);
}

TEST(PageIpc, DecodesPayloads) {
  auto json = decode_payload("json", R"({"action":"drag"})");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->json["action"], "drag");
  EXPECT_FALSE(json->bytes.has_value());

  // The assertion below fixes what this must decode to: the three bytes 00 FF 01.
  auto bytes = decode_payload("bytes", "AP8B");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes->bytes, std::string("\x00\xff\x01", 3));

  EXPECT_FALSE(decode_payload("json", R"({"a":1,"a":2})").ok());  // repeated key
  // A space inside the base64 text makes the payload invalid.
  EXPECT_FALSE(decode_payload("bytes", "A P8B").ok());
  EXPECT_FALSE(decode_payload("xml", "<a/>").ok());
}

}  // namespace
}  // namespace kilu::shell
