/*
 * Tests the main window's navigation rules against a site setting made of one host and one offline
 * page. The tests check which addresses count as the site's origin, and whether a navigation
 * stays, is refused or is handed to the system browser. They also check which addresses
 * check_web_url accepts and when the offline page is shown. RecordingBrowser stands in for the
 * system browser: it records each address opened and reports success or failure as set, so the
 * tests see exactly what leaves the app.
 */
#include "desktop/navigation.h"

#include <gtest/gtest.h>

#include <vector>

namespace kilu::desktop {
namespace {

const SiteSettings kSite{"vazaz.kilu.app", "kilu://localhost/offline.html"};

// Records the address before answering, so a failing open is still recorded.
struct RecordingBrowser : BrowserLauncher {
  std::vector<std::string> opened;
  bool works = true;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return works;
  }
};

TEST(Navigation, TrustedOrigin) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://vazaz.kilu.app/", true},
      {"https://vazaz.kilu.app", true},
      {"https://VAZAZ.kilu.app:443/sala", true},
      {"https://vazaz.kilu.app/a|b?q=[1]^", true},
      {"https://vazaz.kilu.app:8443/", false},
      {"https://x.vazaz.kilu.app/", false},
      {"https://vazaz.kilu.app.evil.com/", false},
      {"https://vazaz.kilu.app./", false},
      {"https://user@vazaz.kilu.app/", false},
      {"https://:secret@vazaz.kilu.app/", false},
      {"http://vazaz.kilu.app/", false},
      {"https://:@vazaz.kilu.app/", true},
      {"https://@vazaz.kilu.app/", true},
      {"kilu://localhost/offline.html", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_origin(c.url, kSite), c.trusted) << c.url;
  }
}

TEST(Navigation, MainWindowDecisions) {
  using D = NavigationDecision;
  struct Case {
    const char* url;
    D decision;
    const char* opened;  // what the browser receives, or nullptr
  } cases[] = {
      {"https://vazaz.kilu.app/", D::stay, nullptr},
      {"https://vazaz.kilu.app/sala/KILU-ABC123?x=1", D::stay, nullptr},
      // Characters the engine leaves as they are in its canonical addresses.
      {"https://vazaz.kilu.app/sala|a/[b]?x=[1]|2^&y={a}#c|d", D::stay, nullptr},
      {"kilu://localhost/offline.html", D::stay, nullptr},
      {"kilu://localhost/offline.html?x", D::refuse, nullptr},
      {"kilu://localhost/offline.html#f", D::refuse, nullptr},
      {"kilu://localhost/index.html", D::refuse, nullptr},
      {"https://vazaz.kilu.app/ajuda", D::hand_off, "https://vazaz.kilu.app/ajuda"},
      {"https://vazaz.kilu.app/ajuda/", D::hand_off, "https://vazaz.kilu.app/ajuda/"},
      {"https://vazaz.kilu.app/ajuda//", D::hand_off, "https://vazaz.kilu.app/ajuda//"},
      {"https://vazaz.kilu.app/ajudas", D::stay, nullptr},
      {"https://vazaz.kilu.app/AJUDA", D::stay, nullptr},
      {"https://vazaz.kilu.app/termos", D::hand_off, "https://vazaz.kilu.app/termos"},
      {"https://vazaz.kilu.app/privacidade?x=1", D::hand_off, "https://vazaz.kilu.app/privacidade?x=1"},
      {"https://vazaz.kilu.app/documentos", D::stay, nullptr},
      {"https://vazaz.kilu.app/documentos/", D::hand_off, "https://vazaz.kilu.app/documentos/"},
      {"https://vazaz.kilu.app/documentos/x", D::hand_off, "https://vazaz.kilu.app/documentos/x"},
      {"https://vazaz.kilu.app/admin", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/admin/", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/administrador", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/api/x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/api", D::stay, nullptr},
      {"https://vazaz.kilu.app:8443/", D::refuse, nullptr},
      {"https://x.vazaz.kilu.app/", D::refuse, nullptr},
      {"http://vazaz.kilu.app/", D::refuse, nullptr},
      {"https://evil.example/ajuda", D::refuse, nullptr},
      // Normalisation: the refused path cannot hide behind dots, encodings or backslashes.
      {"https://vazaz.kilu.app/sala/../api/x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/sala/%2e%2E/api/x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/%61pi/x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/api%2Fx", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/sala%2F..%2Fapi/x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app\\api\\x", D::hand_off, nullptr},
      {"https://vazaz.kilu.app/./ajuda/.", D::hand_off, "https://vazaz.kilu.app/ajuda/"},
      {"https://vazaz.kilu.app/x/%2e%2e/ajuda", D::hand_off, "https://vazaz.kilu.app/ajuda"},
      // The browser gets the standard form: no default port, no empty user information.
      {"https://vazaz.kilu.app:443/ajuda", D::hand_off, "https://vazaz.kilu.app/ajuda"},
      {"https://@vazaz.kilu.app/termos", D::hand_off, "https://vazaz.kilu.app/termos"},
      {"https://:@vazaz.kilu.app:443/ajuda?x=1", D::hand_off, "https://vazaz.kilu.app/ajuda?x=1"},
      // Documents without an address of the table never load in the window.
      {"about:blank", D::refuse, nullptr},
      {"about:blank#x", D::refuse, nullptr},
      {"about:srcdoc", D::refuse, nullptr},
      {"data:text/html,x", D::refuse, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decide_main_navigation(c.url, kSite), c.decision);
    RecordingBrowser browser;
    // allow_main_navigation gives true only for stay, and it opens the browser itself for a
    // hand-off that carries an address.
    EXPECT_EQ(allow_main_navigation(c.url, kSite, browser), c.decision == D::stay);
    if (c.opened == nullptr) {
      // The message reads front() only when the check fails, that is only when the list is not
      // empty.
      EXPECT_TRUE(browser.opened.empty()) << browser.opened.front();
    } else {
      EXPECT_EQ(browser.opened, std::vector<std::string>{c.opened});
    }
  }
}

TEST(Navigation, CheckWebUrlMessages) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://vazaz.kilu.app/ajuda", nullptr},
      {"https://vazaz.kilu.app:443/sala", nullptr},
      {"https://vazaz.kilu.app/" + std::string(4096 - 23, 'a'), nullptr},
      {"https://vazaz.kilu.app/" + std::string(4097 - 23, 'a'), "Endereço inválido"},
      {"https://vazaz.kilu.app/a\nb", "Endereço inválido"},
      {"https://vazaz.kilu.app/a\xc2\x85", "Endereço inválido"},
      {"https://vazaz.kilu.app/a\x7f", "Endereço inválido"},
      {"ajuda", "Endereço inválido"},
      {"https://vazaz.kilu.app:99999/", "Endereço inválido"},
      {"https://evil.example/", "Abra apenas páginas do KILU Vazaz"},
      {"javascript:alert(1)", "Abra apenas páginas do KILU Vazaz"},
      {"https://vazaz.kilu.app/api/x", "Esta página não pode ser aberta pelo aplicativo"},
      {"https://vazaz.kilu.app/adminx", "Esta página não pode ser aberta pelo aplicativo"},
      {"https://vazaz.kilu.app/ajuda/../%61dmin", "Esta página não pode ser aberta pelo aplicativo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto checked = check_web_url(c.text, kSite);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.message(), c.error);
    }
  }
}

TEST(Navigation, NewWindowsAndBrowserFailure) {
  RecordingBrowser browser;
  // Only addresses allowed for hand-off are opened, in standard form (":443" is dropped). The
  // other origin and the api path open nothing.
  redirect_main_new_window("https://vazaz.kilu.app/ajuda", kSite, browser);
  redirect_main_new_window("https://evil.example/", kSite, browser);
  redirect_main_new_window("https://vazaz.kilu.app/api/x", kSite, browser);
  redirect_main_new_window("https://vazaz.kilu.app:443/termos", kSite, browser);
  EXPECT_EQ(browser.opened,
            (std::vector<std::string>{"https://vazaz.kilu.app/ajuda", "https://vazaz.kilu.app/termos"}));

  // The address passes the check, but a browser that fails makes open_in_browser return the
  // Portuguese failure message.
  browser.works = false;
  auto url = check_web_url("https://vazaz.kilu.app/ajuda", kSite);
  ASSERT_TRUE(url.ok());
  auto opened = open_in_browser(*url, browser);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "Não foi possível abrir o navegador.");
}

TEST(Navigation, OfflineFallBack) {
  // Only the first combination shows the offline page: first flag set, second clear, and a current
  // address that is not already the offline page.
  EXPECT_TRUE(should_show_offline_page(true, false, "https://vazaz.kilu.app/", kSite));
  EXPECT_FALSE(should_show_offline_page(true, true, "https://vazaz.kilu.app/", kSite));
  EXPECT_FALSE(should_show_offline_page(true, false, "kilu://localhost/offline.html", kSite));
  EXPECT_FALSE(should_show_offline_page(false, false, "https://vazaz.kilu.app/", kSite));
}

}  // namespace
}  // namespace kilu::desktop
