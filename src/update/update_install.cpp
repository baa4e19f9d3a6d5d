/*
 * Installs an update whose manifest a previous check kept. desktop_update_install checks the data
 * folder and the executable, probes that the executable's folder accepts new files and claims the
 * `installing` flag. It then runs install_update_blocking and, on success, asks the app to exit.
 * The blocking part re-verifies the manifest, downloads the release with progress events and
 * verifies it. Under the update folder lock it saves the pending file, the manifest and a copy of
 * the executable as the helper, then starts the helper with the lock's descriptor. Progress
 * reaches the page as a DOM event only while the page's URL is on the service origin.
 */
#include "update/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/release_url.h"
#include "update/sentences.h"
#include "update/update_files.h"
#include "update/update_platform.h"

namespace kilu::update {

std::string update_progress_script(const UpdateProgress& progress) {
  // The progress value is serialised with dump_json and embedded as the event's detail.
  return "window.dispatchEvent(new CustomEvent('kilu:desktop-update-progress',{detail:" +
         dump_json(to_json(progress)) + "}))";
}

void emit_update_progress(UpdatePage& page, const std::string& service_origin,
                          const UpdateProgress& progress) {
  auto address = page.current_url();
  if (!address) return;
  auto url = parse_absolute_url(*address);
  // A page whose URL cannot be read or parsed, or is not on the trusted origin, gets no script.
  if (!url || !is_trusted_origin(*url, service_origin)) return;
  page.evaluate(update_progress_script(progress));
}

Result<pid_t> install_update_blocking(const Envelope& manifest, HttpClient& http,
                                      const UpdateSettings& settings, const std::filesystem::path& update_dir,
                                      const std::filesystem::path& executable, const ProgressSink& progress) {
  auto key = load_update_key(settings.update_key_text);
  if (!key) return key.error();
  auto verified = verify_update_manifest(
      manifest, *key, {settings.service_origin, settings.running_version, settings.target});
  if (!verified) return verified.error();
  // A kept manifest can stop being newer for the running version; in that case nothing is
  // downloaded.
  if (verified->verdict == Verdict::not_newer) return Error(sentences::kNothingNewer);
  const Release& release = verified->release;

  progress({"downloading", 0, release.size});
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(6);
  options.total_timeout = std::chrono::seconds(90);
  // release.size is the byte limit for the body, and each received/total pair is forwarded as a
  // downloading event.
  auto fetched = fetch_limited(http, release.url, options, release.size,
                               [&](std::uint64_t received, std::uint64_t total) {
                                 progress({"downloading", received, total});
                               });
  if (!fetched) return fetched.error();
  // A 404 on the release URL means the file cannot be downloaded yet.
  if (fetched->not_found) return Error(sentences::kNotYetDownloadable);

  progress({"verifying", 0, 0});
  KILU_TRY(verify_download(fetched->body, release));

  progress({"preparing", 0, 0});
  if (!create_private_dirs(update_dir)) return Error(sentences::kPrepareFailed);
  // The lock is taken only after download and verification and covers writing the pending files;
  // it is then passed on to the helper.
  auto lock = UpdateFolderLock::take(update_dir);
  if (!lock.held()) return Error(lock.busy() ? sentences::kUpdateInProgress : sentences::kPrepareFailed);
  const auto part = update_dir / kPendingPartName;
  const auto pending = update_dir / kPendingName;
  // The body goes to a part file that is synced and then renamed, so the pending name only ever
  // holds a complete file.
  if (!write_file_synced(part, fetched->body, 0600)) return Error(sentences::kUpdateNotSaved);
  if (!rename_synced(part, pending)) return Error(sentences::kDownloadNotFinished);
  // The helper reads this saved manifest and verifies it again before applying.
  if (!write_file_atomic(update_dir / kReleaseName, write_envelope(manifest)))
    return Error(sentences::kSignatureNotSaved);
  // A running file cannot be rewritten in place: the copy goes under a temporary name first.
  const auto helper = update_dir / kHelperName;
  auto own_bytes = read_file_limited(executable, kMaxUpdateFileBytes);
  // Owner read, write and execute are forced on, while the copy keeps the executable's other
  // permission bits.
  if (!own_bytes.ok() || !write_file_atomic(helper, *own_bytes.bytes, file_mode(executable, 0700) | 0700))
    return Error(sentences::kHelperPrepareFailed);

  // The helper receives the held lock and keeps it until it has finished.
  auto started = start_process(helper, {"--apply-update", "--destination", executable.string()},
                               {{}, {kConfirmVariable, kCleanupVariable}}, lock.descriptor());
  if (!started) return Error(sentences::kStartFailed);
  progress({"restarting", 0, 0});
  // The returned process id is the helper's; this function does not wait for it.
  return *started;
}

Status desktop_update_install(UpdateState& state, HttpClient& http, const UpdateSettings& settings,
                              const InstallPlace& place, UpdatePage& page,
                              const std::function<void()>& request_exit) {
  auto manifest =
      state.with_manifest([](std::optional<Envelope>& kept) { return kept; }, sentences::kStateUnavailable);
  if (!manifest) return manifest.error();
  // An empty slot means no check has kept a newer release.
  if (!*manifest) return Error(sentences::kCheckFirst);
  if (!place.data_dir) return Error(sentences::kFolderUnavailable);
  const auto update_dir = update_dir_of(*place.data_dir);

  std::filesystem::path executable;
  if (place.executable) {
    executable = *place.executable;
  } else {
    auto running = current_executable_path();
    if (!running) return Error(sentences::kAppUnavailable);
    executable = *running;
  }
  std::error_code error;
  if (!executable.is_absolute() || !std::filesystem::is_regular_file(executable, error))
    return Error(sentences::kAppUnavailable);

  // The probe name carries the process id in its extension, for example app.bin becomes
  // app.update-probe-1234, and it tests that the folder accepts the new files the swap will
  // create.
  auto probe = with_extension(executable, "update-probe-" + std::to_string(::getpid()));
  // O_EXCL fails on an existing file of that name instead of reusing it.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(sentences::kMoveAppToWritableFolder);
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return Error(sentences::kAppFolderPrepareFailed);

  bool expected = false;
  // Only one install runs at a time; the flag is held only inside the block below, so it is
  // already released before request_exit.
  if (!state.installing.compare_exchange_strong(expected, true)) return Error(sentences::kUpdateInProgress);
  Result<pid_t> installed = Error(sentences::kInstallFailed);
  {
    FlagReset clear_installing(state.installing);
    try {
      installed = install_update_blocking(
          **manifest, http, settings, update_dir, executable,
          [&](const UpdateProgress& p) { emit_update_progress(page, settings.service_origin, p); });
    } catch (...) {
      installed = Error(sentences::kInstallFailed);
    }
  }
  if (!installed) return installed.error();
  // Exit is requested only after the helper has started, so the helper can swap the executable
  // once this process ends.
  request_exit();
  return {};
}

}  // namespace kilu::update
