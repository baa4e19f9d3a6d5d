// `desktop_update_install`: verify the kept manifest again, download the release into memory with
// progress in the page, verify the bytes, lay the pending files in the update folder, start the
// update helper (a copy of this executable) and ask the application to exit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update/http_client.h"
#include "update/update_records.h"
#include "update/update_settings.h"
#include "update/update_state.h"

namespace kilu::update {

// The page of the main window, as the updater sees it.
class UpdatePage {
 public:
  virtual ~UpdatePage() = default;
  // The page's current address; nullopt when it cannot be read.
  virtual std::optional<std::string> current_url() = 0;
  // Evaluates a script in the page (delivered on the window thread; errors ignored).
  virtual void evaluate(std::string script) = 0;
};

// The one-line script that dispatches `kilu:desktop-update-progress` with `progress` as detail.
std::string update_progress_script(const UpdateProgress& progress);

// Sends one progress event, only while the page lies on the service's origin.
void emit_update_progress(UpdatePage& page, const std::string& service_origin,
                          const UpdateProgress& progress);

using ProgressSink = std::function<void(const UpdateProgress&)>;

// The blocking body. Returns the helper's process id once it has been started.
Result<pid_t> install_update_blocking(const Envelope& manifest, HttpClient& http,
                                      const UpdateSettings& settings, const std::filesystem::path& update_dir,
                                      const std::filesystem::path& executable, const ProgressSink& progress);

struct InstallPlace {
  std::optional<std::filesystem::path> data_dir;  // the program's data folder; nullopt when unknown
  // The executable to update; the running one when unset.
  std::optional<std::filesystem::path> executable;
};

// The command's body after the caller's guard; blocks until the install ends, so the dispatcher
// runs it on the blocking pool. On success `request_exit` has been called (exit code 0) and the
// page gets null.
Status desktop_update_install(UpdateState& state, HttpClient& http, const UpdateSettings& settings,
                              const InstallPlace& place, UpdatePage& page,
                              const std::function<void()>& request_exit);

// The update folder inside the program's data folder.
inline std::filesystem::path update_dir_of(const std::filesystem::path& data_dir) {
  return data_dir / "Updates";
}

}  // namespace kilu::update
