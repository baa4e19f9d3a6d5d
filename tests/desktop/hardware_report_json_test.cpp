// The hardware report's JSON, as the page and the diagnostics mode get it.
#include <gtest/gtest.h>

#include "capture/hardware_report.h"
#include "desktop/hardware_report_json.h"

namespace kilu::desktop {
namespace {

using capture::CodecKind;
using capture::HardwareReport;
using capture::make_hardware_report;

TEST(HardwareReport, WritesCompactAndIndentedForms) {
  // 8ull << 30 bytes is 8 GiB, written as dedicatedMib 8192 (8 × 1024). Vendor 0x10DE is shown as
  // "NVIDIA" with encoderApi "NVENC".
  const HardwareReport full =
      make_hardware_report({{"nvidia (10de:2684)", 0x10DE, 8ull << 30}}, {CodecKind::h264, CodecKind::av1});
  // The compact form has no spaces, and the codecs keep the order they were given in.
  EXPECT_EQ(write_hardware_report(full, false),
            R"j({"adapters":[{"name":"nvidia (10de:2684)","vendor":"NVIDIA","dedicatedMib":8192,)j"
            R"j("encoderApi":"NVENC"}],"mediaBackend":"native-webrtc","nativeStreaming":true,)j"
            R"j("nativeMaxFps":120,"nativeCodecs":["video/H264","video/AV1"]})j");

  // With no adapters and no codecs the backend is "unavailable", streaming is off and nativeMaxFps
  // is null. The indented form uses two spaces and no trailing newline.
  const HardwareReport none = make_hardware_report({}, {});
  EXPECT_EQ(write_hardware_report(none, true),
            "{\n"
            "  \"adapters\": [],\n"
            "  \"mediaBackend\": \"unavailable\",\n"
            "  \"nativeStreaming\": false,\n"
            "  \"nativeMaxFps\": null,\n"
            "  \"nativeCodecs\": []\n"
            "}");
  // Vendor 0x1414 is reported as "Outro" with a null encoder API. H.264 alone still turns native
  // streaming on at 120 fps.
  const HardwareReport other = make_hardware_report({{"x", 0x1414, 0}}, {CodecKind::h264});
  EXPECT_EQ(write_hardware_report(other, false),
            R"j({"adapters":[{"name":"x","vendor":"Outro","dedicatedMib":0,"encoderApi":null}],)j"
            R"j("mediaBackend":"native-webrtc","nativeStreaming":true,"nativeMaxFps":120,)j"
            R"j("nativeCodecs":["video/H264"]})j");
}

}  // namespace
}  // namespace kilu::desktop
