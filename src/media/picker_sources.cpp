/*
 * Turns the platform's monitors and windows into the picker page's source list and records each
 * offered source, under a fresh media id, in the open pick's source table. It also writes a
 * successful pick back for the page. Window titles must pass two byte-level checks: well-formed
 * UTF-8, and not made only of white space. Monitors come before windows, and if either platform
 * call fails the listing ends with that call's error.
 */
#include "media/picker_sources.h"

#include <array>
#include <cctype>
#include <string_view>

#include "base/record.h"
#include "capture/media_types.h"

namespace kilu::media {
namespace {

// Empty, or only white space (ASCII and the Unicode spaces met in titles: NBSP, the U+2000
// block, line and paragraph separators, narrow NBSP, medium mathematical space, ideographic
// space, U+1680 and U+0085).
bool blank_title(const std::string& title) {
  // Walks the title one character at a time; any byte or sequence outside the white-space set ends
  // the walk with false, so an empty title counts as blank.
  std::size_t i = 0;
  while (i < title.size()) {
    const auto byte = static_cast<unsigned char>(title[i]);
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) {
      ++i;
      continue;
    }
    auto starts = [&](std::string_view bytes) { return title.compare(i, bytes.size(), bytes) == 0; };
    // Each match skips its whole multi-byte sequence, so its continuation bytes are never read as
    // characters of their own.
    if (starts("\xc2\x85") || starts("\xc2\xa0")) {
      i += 2;
      continue;
    }
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
        starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
      i += 3;
      continue;
    }
    // The size check keeps both look-ahead reads inside the string; this branch covers a run of
    // three-byte sequences by range instead of listing each one.
    if (title.size() - i >= 3 && byte == 0xe2 && static_cast<unsigned char>(title[i + 1]) == 0x80 &&
        static_cast<unsigned char>(title[i + 2]) <= 0x8a) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF, no character cut short.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // The second byte's range is narrowed for four leads: after 0xE0 and 0xF0 it rejects overlong
    // forms, after 0xED surrogates and after 0xF4 anything above U+10FFFF; for example E0 9F 80
    // fails because 0x9F is below 0xA0.
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a character cut short at the end fails
    // instead of reading past the string.
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

const std::array<Field<PickResult>, 4> kPickResult{{
    KILU_WRITTEN_FIELD(PickResult, session),
    KILU_WRITTEN_FIELD_KEYED(PickResult, "hasAudio", has_audio),
    KILU_WRITTEN_FIELD_KEYED(PickResult, "sourceName", source_name),
    {"codecs", nullptr,
     [](const PickResult& r) {
       Json codecs = Json::array();
       for (auto codec : r.codecs) codecs.push_back(std::string(capture::codec_name(codec)));
       return codecs;
     }},
}};

}  // namespace

bool listed_window_title(const std::string& title) {
  return valid_utf8(title) && !blank_title(title);
}

Result<Json> list_picker_sources(MediaState& state, const PickerPlatform& platform) {
  return state.fill_pick_sources([&](SourceTable& table) -> Result<Json> {
    auto monitors = platform.monitors();
    if (!monitors) return monitors.error();
    auto windows = platform.windows();
    if (!windows) return windows.error();

    Json list = Json::array();
    std::size_t number = 0;
    for (const auto& monitor : monitors.value()) {
      // Monitors and windows draw ids from the same counter, and only sources that are actually
      // listed draw one.
      std::string id = state.next_media_id();
      // Monitors are numbered from 1 in listing order, whatever their backend ids.
      std::string name = sentences::kMonitorName + std::to_string(++number);
      table[id] = CaptureSource{{false, monitor.id}, name};
      Json item = Json::object();
      item["id"] = id;
      item["name"] = name;
      item["kind"] = "monitor";
      // A monitor's application column shows its size, such as "1920 × 1080"; monitors have no
      // icon.
      item["application"] = std::to_string(monitor.rect.width) + " × " + std::to_string(monitor.rect.height);
      item["icon"] = nullptr;
      list.push_back(std::move(item));
    }
    for (const auto& window : windows.value()) {
      // A skipped window takes no id and no table entry.
      if (platform.own_window(window.id) || !listed_window_title(window.title)) continue;
      std::string id = state.next_media_id();
      table[id] = CaptureSource{{true, window.id}, window.title};
      Json item = Json::object();
      item["id"] = id;
      item["name"] = window.title;
      item["kind"] = "window";
      item["application"] = platform.executable_name(window.id);
      auto icon = platform.icon(window.id);
      item["icon"] = icon ? Json(*icon) : Json(nullptr);
      list.push_back(std::move(item));
    }
    return list;
  });
}

Json to_json(const PickResult& result) {
  return write_fields(kPickResult, result);
}

}  // namespace kilu::media
