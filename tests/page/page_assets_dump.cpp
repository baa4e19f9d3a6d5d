// Prints what the program itself injects into and serves to its pages, so the page tests can hold
// their own formatting of the page script and their policy against the program's, byte for byte.
//   page_assets_dump page-script   the formatted page script of this build
//   page_assets_dump csp           the content security policy of a served local page
//   page_assets_dump asset KEY     the bytes of one asset
//   page_assets_dump serve PATH    what the local asset origin answers for a path: its content
//                                  type on the first line, then the body
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/assets.h"
#include "desktop/page_script.h"
#include "shell/local_pages.h"

namespace {

int print(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (argc == 2 && what == "page-script") return print(kilu::desktop::build_page_script());
  if (argc == 2 && what == "csp") return print(kilu::desktop::local_page_csp());
  if (argc == 3 && what == "asset") {
    const auto bytes = kilu::desktop::asset(argv[2]);
    return bytes ? print(*bytes) : 3;
  }
  if (argc == 3 && what == "serve") {
    const auto reply = kilu::shell::local_reply(
        argv[2], [](std::string_view key) { return kilu::desktop::asset(key); },
        kilu::desktop::local_page_csp());
    return reply ? print(reply->content_type + "\n" + reply->body) : 3;
  }
  std::fputs("usage: page_assets_dump page-script | csp | asset KEY | serve PATH\n", stderr);
  return 2;
}
