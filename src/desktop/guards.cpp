// The two guards of the command rows, on a window's label and current address.
#include "desktop/config.h"
#include "desktop/dispatch.h"
#include "desktop/navigation.h"
#include "desktop/sentences.h"

namespace kilu::desktop {

// The label is checked before the address. A wrong label is refused as an origin even when the
// address cannot be read; only a "main" window gets the page-unavailable error.
Status check_main_origin(std::string_view label, const Result<std::string>& url) {
  const Error refused(sentences::kOriginRefused);
  if (label != kMainWindowLabel) return refused;
  if (!url) return Error(sentences::kPageUnavailable);
  if (is_trusted_origin(*url)) return ok_status();
  // Exact string match: the offline page with any query or fragment added is refused.
  if (*url == kOfflinePageUrl) return ok_status();
  return refused;
}

Status check_picker_origin(std::string_view label, const Result<std::string>& url) {
  static const std::string picker_page = std::string(kLocalOrigin) + "/capture.html";
  if (label != kCaptureWindowLabel || !url || *url != picker_page) return Error(sentences::kPickerRefused);
  return ok_status();
}

}  // namespace kilu::desktop
