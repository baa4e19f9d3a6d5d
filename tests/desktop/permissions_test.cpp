/*
 * Tests for the desktop permission layer: parse_url's split of a URL into scheme, host, port and
 * path, and check_permission's decision on whether a command may run. The parser tests pin how
 * URLs are normalised and which malformed URLs are refused. The permission tests cross every
 * command in main_window_commands and picker_commands with pairs of window and webview labels and
 * a table of pages, each tagged with the kind of page a grant should accept. Every refusal is
 * expected to carry the same "not allowed by ACL" message.
 */
#include "desktop/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kilu::desktop {
namespace {

const std::string kService(kServiceOrigin);
const std::string kHost(kServiceHost);

TEST(UrlParseTest, ParsesCanonicalAndRefusesMalformedUrls) {
  // The scheme comes back lowercased, the user info, query and fragment are dropped, and the
  // explicit port is kept as a number.
  auto url = parse_url("HTTPS://User:pw@" + kHost + ":8443/a/b?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, kHost);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");

  // With no path the path becomes "/", and with no port the port stays empty rather than taking
  // the scheme's default.
  auto bare = parse_url("kilu://localhost");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->port.has_value());

  // An IPv6 literal keeps its brackets in the host.
  auto v6 = parse_url("http://[::1]:80/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]");

  for (const char* bad :
       {"", "about:blank", "data:text/html,x",
        "https:/"
        "/",
        "https:vazaz", "1http://a/", "https://a b/", "https://a\\b/", "https://host:99999/",
        "https://host:8x/", "https://%76azaz/", "https://[::1/", "https://[::1]x/", "https://host\n/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

// Which of the test pages a grant accepts: the local ones, the service's, or neither.
enum class Kind { local, service, other };

struct Page {
  std::string url;
  Kind kind;
};

// The rows pin the edge cases. Case in the scheme and host and the explicit port 443 still match.
// For kService + "@evil/", the service text becomes user info and the host is "evil". Another
// port, a trailing dot, a host with the service name inside it, and the http or wss schemes all
// fail.
std::vector<Page> pages() {
  return {
      {"kilu://localhost/offline.html", Kind::local},
      {"kilu://localhost/index.html", Kind::local},
      {"kilu://localhost/capture.html?x=1#y", Kind::local},
      {"KILU://LOCALHOST/", Kind::local},
      {"kilu://localhost:1/offline.html", Kind::other},
      {"kilu://localhost.evil/offline.html", Kind::other},
      {"kilu://evil/offline.html", Kind::other},
      {"http://localhost/offline.html", Kind::other},
      {kService + "/", Kind::service},
      {kService, Kind::service},
      {kService + "/room/KILU-AB12CD?x=1", Kind::service},
      {kService + ":443/", Kind::service},
      {"https://user@" + kHost + "/", Kind::service},
      {"http://" + kHost + "/", Kind::other},
      {kService + ":8443/", Kind::other},
      {kService + ".evil/", Kind::other},
      {kService + "@evil/", Kind::other},
      {kService + ":443@evil/", Kind::other},
      {"https://evil/" + kHost, Kind::other},
      {"https://evil/?u=" + kService + "/", Kind::other},
      {"https://x" + kHost + "/", Kind::other},
      {"https://" + kHost + "./", Kind::other},
      {"wss://" + kHost + "/", Kind::other},
      {"https://example.com/", Kind::other},
      {"file:///tmp/offline.html", Kind::other},
      {"about:blank", Kind::other},
      {"", Kind::other},
  };
}

TEST(PermissionTest, EveryCommandFromEveryWindowAndPage) {
  struct Window {
    std::string window;
    std::string webview;
  };
  // The mixed pairs show that the window and webview labels must both match, and "Main" shows that
  // the labels are compared with their case.
  const std::vector<Window> windows = {{"main", "main"},    {"capture", "capture"}, {"main", "capture"},
                                       {"capture", "main"}, {"Main", "Main"},       {"other", "other"}};
  std::vector<std::string_view> commands = main_window_commands();
  commands.insert(commands.end(), picker_commands().begin(), picker_commands().end());
  // The combined count is pinned, so adding a command to either list makes this test fail until
  // the expectations are reviewed.
  ASSERT_EQ(commands.size(), 23u);
  for (auto command : commands) {
    const bool main_command = std::find(main_window_commands().begin(), main_window_commands().end(),
                                        command) != main_window_commands().end();
    for (const auto& w : windows) {
      for (const auto& page : pages()) {
        bool expected = false;
        // A main-window command passes only from a main/main pair on a local or service page. A
        // picker command passes only from a capture/capture pair, and only on a local page.
        if (main_command && w.window == "main" && w.webview == "main") expected = page.kind != Kind::other;
        if (!main_command && w.window == "capture" && w.webview == "capture")
          expected = page.kind == Kind::local;
        const Status status = check_permission(command, w.window, w.webview, page.url);
        ASSERT_EQ(status.ok(), expected)
            << command << " from " << w.window << "/" << w.webview << " on " << page.url;
        if (!expected) {
          EXPECT_EQ(status.message(), "Command " + std::string(command) + " not allowed by ACL");
        }
      }
    }
  }
}

// Names that are in neither list are refused even from a matching window on an accepted page, with
// the same message.
TEST(PermissionTest, CommandsOutsideTheTableAreRefusedEverywhere) {
  for (const char* command :
       {"plugin:event|listen", "plugin:window|close", "desktop_unknown", "", "DESKTOP_STATE"}) {
    for (const char* label : {"main", "capture"}) {
      for (const std::string& url : {std::string("kilu://localhost/index.html"), kService + "/"}) {
        const Status status = check_permission(command, label, label, url);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.message(), std::string("Command ") + command + " not allowed by ACL");
      }
    }
  }
}

}  // namespace
}  // namespace kilu::desktop
