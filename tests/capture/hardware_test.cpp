// The hardware report: adapters from a DRM class folder built here, described by vendor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "capture/hardware_report.h"

namespace kilu::capture {
namespace {

namespace fs = std::filesystem;

struct DrmFolder {
  fs::path root;
  DrmFolder() {
    std::string pattern = (fs::temp_directory_path() / "kilu-drm-XXXXXX").string();
    root = mkdtemp(pattern.data());
  }
  ~DrmFolder() { fs::remove_all(root); }
  // A card with a PCI device bound to `driver`; vram 0 leaves the memory file out.
  void card(const std::string& name, const std::string& driver, const char* vendor, const char* device,
            std::uint64_t vram = 0) {
    const fs::path dev = root / ("devices-" + name);
    fs::create_directories(dev);
    fs::create_directories(root / "drivers" / driver);
    fs::create_directory_symlink(root / "drivers" / driver, dev / "driver");
    if (vendor) std::ofstream(dev / "vendor") << vendor << "\n";
    if (device) std::ofstream(dev / "device") << device << "\n";
    if (vram) std::ofstream(dev / "mem_info_vram_total") << vram << "\n";
    fs::create_directories(root / name);
    fs::create_directory_symlink(dev, root / name / "device");
  }
};

TEST(DrmAdapters, ListsHardwareCardsInNumberOrder) {
  DrmFolder drm;
  drm.card("card10", "amdgpu", "0x1002", "0x73bf", (3ull << 30) + (512ull << 10));
  drm.card("card2", "nvidia", "0x10de", "0x2684");
  drm.card("card1", "nvidia", "0x10de", "0x2684");
  drm.card("card3", "vkms", nullptr, nullptr);               // virtual display: left out
  drm.card("card4", "hyperv_drm", "0x1414", "0x5353");       // another vendor
  drm.card("card1-HDMI-A-1", "nvidia", "0x10de", "0x2684");  // a connector, not a card
  fs::create_directories(drm.root / "renderD128");

  const auto adapters = list_drm_adapters(drm.root);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "nvidia (10de:2684)");
  EXPECT_EQ(adapters[1].name, adapters[0].name);  // two of one model, both listed
  EXPECT_EQ(adapters[2].vendor_id, 0x1414u);
  EXPECT_EQ(adapters[3].name, "amdgpu (1002:73bf)");

  const HardwareReport report = make_hardware_report(adapters, {});
  EXPECT_EQ(report.adapters[0].vendor, "NVIDIA");
  EXPECT_EQ(report.adapters[0].encoder_api, "NVENC");
  EXPECT_EQ(report.adapters[2].vendor, "Outro");
  EXPECT_EQ(report.adapters[2].encoder_api, std::nullopt);
  EXPECT_EQ(report.adapters[3].vendor, "AMD");
  EXPECT_EQ(report.adapters[3].encoder_api, "VA-API");  // by vendor, even with no codec
  EXPECT_EQ(report.adapters[3].dedicated_mib, 3072u);
}

TEST(DrmAdapters, MissingFolderGivesNoAdapters) {
  EXPECT_TRUE(list_drm_adapters("/nonexistent/drm").empty());
}

}  // namespace
}  // namespace kilu::capture
