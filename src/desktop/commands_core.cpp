// The parts of the shell's commands that need no window: the update start-up step and the
// audio-exclusion file.
#include <set>

#include "base/ascii.h"
#include "base/files.h"
#include "desktop/commands.h"
#include "desktop/sentences.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

constexpr std::size_t kExclusionFileLimit = 8192;

boost::asio::awaitable<void> finish_update(runtime::Runtime& runtime, std::filesystem::path update_dir,
                                           UpdateFinisher finisher) {
  auto job = [update_dir = std::move(update_dir), finisher = std::move(finisher)] { finisher(update_dir); };
  auto done = co_await runtime.run_blocking(std::move(job));
  (void)done;
}

}  // namespace

void UpdateStartStep::start_once(runtime::Runtime& runtime, const std::filesystem::path& native_dir,
                                 UpdateFinisher finisher) {
  if (started_.exchange(true)) return;
  if (!runtime.spawn(finish_update(runtime, native_dir / "Updates", std::move(finisher))))
    started_.store(false);
}

Status save_audio_exclusions(const std::vector<std::string>& names, media::MediaState& media,
                             const Result<std::filesystem::path>& data_dir) {
  if (!media::validate_audio_exclusions(names)) return Error(sentences::kListInvalid);
  if (!data_dir) return Error(sentences::kPreferencesUnavailable);
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  // Replaced whole through a temporary file, so a crash keeps the previous list.
  if (!write_file_atomic(*data_dir / "audio-exclusions.json", dump_json(list))) {
    return Error(sentences::kPreferenceNotSaved);
  }
  std::set<std::string> lowered;
  for (const auto& name : names) lowered.insert(ascii_lower(name));
  media.set_audio_exclusions(std::move(lowered));
  return ok_status();
}

void load_audio_exclusions(media::MediaState& media, const Result<std::filesystem::path>& data_dir) {
  if (!data_dir) return;
  auto read = read_file_limited(*data_dir / "audio-exclusions.json", kExclusionFileLimit);
  if (!read.ok()) return;
  std::string_view text = *read.bytes;
  // The JSON reader would skip a byte-order mark; the file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> names;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return;
    names.push_back(item.get<std::string>());
  }
  if (!media::validate_audio_exclusions(names)) return;
  std::set<std::string> lowered;
  for (const auto& name : names) lowered.insert(ascii_lower(name));
  media.set_audio_exclusions(std::move(lowered));
}

}  // namespace kilu::desktop
