// The hardware report: adapters from a DRM class folder built here, and the report's JSON.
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

TEST(HardwareReport, WritesCompactAndIndentedForms) {
  const HardwareReport full =
      make_hardware_report({{"nvidia (10de:2684)", 0x10DE, 8ull << 30}}, {CodecKind::h264, CodecKind::av1});
  EXPECT_EQ(write_hardware_report(full, false),
            R"j({"adapters":[{"name":"nvidia (10de:2684)","vendor":"NVIDIA","dedicatedMib":8192,)j"
            R"j("encoderApi":"NVENC"}],"mediaBackend":"native-webrtc","nativeStreaming":true,)j"
            R"j("nativeMaxFps":120,"nativeCodecs":["video/H264","video/AV1"]})j");

  const HardwareReport none = make_hardware_report({}, {});
  EXPECT_EQ(write_hardware_report(none, true),
            "{\n"
            "  \"adapters\": [],\n"
            "  \"mediaBackend\": \"unavailable\",\n"
            "  \"nativeStreaming\": false,\n"
            "  \"nativeMaxFps\": null,\n"
            "  \"nativeCodecs\": []\n"
            "}");
  const HardwareReport other = make_hardware_report({{"x", 0x1414, 0}}, {CodecKind::h264});
  EXPECT_EQ(write_hardware_report(other, false),
            R"j({"adapters":[{"name":"x","vendor":"Outro","dedicatedMib":0,"encoderApi":null}],)j"
            R"j("mediaBackend":"native-webrtc","nativeStreaming":true,"nativeMaxFps":120,)j"
            R"j("nativeCodecs":["video/H264"]})j");
}

}  // namespace
}  // namespace kilu::capture
