// The user's default browser on Linux: xdg-open, started directly (no shell), so no character of
// the address is ever interpreted.
#pragma once

#include <string>

#include "desktop/navigation.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

// Each xdg-open child is reaped by a task of `runtime`, which polls it without blocking a thread;
// when the runtime shuts down first, the task ends and the child is left to the system.
class XdgBrowser final : public BrowserLauncher {
 public:
  explicit XdgBrowser(runtime::Runtime& runtime) : runtime_(runtime) {}
  bool open(const std::string& url) override;

 private:
  runtime::Runtime& runtime_;
};

}  // namespace kilu::desktop
