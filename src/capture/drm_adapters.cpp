// Graphics adapters from the kernel's DRM class folder.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "capture/encode_pipeline.h"
#include "capture/hardware_report.h"

namespace kilu::capture {
namespace {

namespace fs = std::filesystem;

// At most this many cards are described, the lowest numbers kept.
constexpr std::size_t kAdapterSlots = 16;

// Drivers that render in software or stand in for a display without a graphics processor.
constexpr std::string_view kSoftwareDrivers[] = {"vkms",     "vgem",  "simpledrm",
                                                 "simplefb", "efifb", "vboxvideo_sw"};

// Reads an attribute of at most 256 bytes and strips trailing newlines and spaces; a failed read
// gives an empty string.
std::string read_small(const fs::path& p) {
  const ReadResult r = read_file_limited(p, 256);
  if (!r.ok()) return {};
  std::string s = *r.bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Accepts only text that parses whole in the base, with an optional 0x in base 16; "0x1f" gives
// 31, while empty, partial or overflowing text gives 0.
std::uint64_t parse_number(std::string_view text, int base) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Only card followed by digits alone qualifies; card0-HDMI-A-1 fails because parsing stops before
// the end.
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  unsigned n = 0;
  const char* first = name.data() + 4;
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

}  // namespace

std::vector<AdapterDescription> list_drm_adapters(const fs::path& drm_class) {
  std::vector<std::pair<unsigned, fs::path>> cards;
  std::error_code ec;
  for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
  }
  // Sorting on the number keeps numeric order, so card10 follows card2.
  std::sort(cards.begin(), cards.end());
  if (cards.size() > kAdapterSlots) cards.resize(kAdapterSlots);

  std::vector<AdapterDescription> out;
  for (const auto& [number, card] : cards) {
    const fs::path device = card / "device";
    if (!fs::exists(device, ec)) continue;
    // An unreadable driver link leaves the name empty, which matches no software driver, so the
    // card is kept and named after its folder.
    const std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    if (std::find(std::begin(kSoftwareDrivers), std::end(kSoftwareDrivers), driver) !=
        std::end(kSoftwareDrivers)) {
      continue;
    }
    AdapterDescription d;
    d.vendor_id = static_cast<std::uint32_t>(parse_number(read_small(device / "vendor"), 16));
    const std::string device_id = read_small(device / "device");
    d.name = driver.empty() ? card.filename().string() : driver;
    // Ids are added only with a vendor read: vendor 0x1 and device 0x2 append " (0001:0002)".
    if (d.vendor_id != 0 && !device_id.empty()) {
      char ids[32];
      std::snprintf(ids, sizeof ids, " (%04x:%04x)", d.vendor_id,
                    static_cast<unsigned>(parse_number(device_id, 16)));
      d.name += ids;
    }
    // Read in decimal; a card without this attribute reports 0.
    d.dedicated_bytes = parse_number(read_small(device / "mem_info_vram_total"), 10);
    out.push_back(std::move(d));
  }
  return out;
}

HardwareReport probe_hardware() {
  const std::vector<CodecKind> codecs = native_codecs();
  return make_hardware_report(list_drm_adapters("/sys/class/drm"), codecs);
}

}  // namespace kilu::capture
