#include "capture/avcodec_encoder.h"

#include <dlfcn.h>
#include <glob.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "capture/encode_pipeline.h"
#include "capture/sentences.h"

namespace kilu::capture {
namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

enum class Backend { nvenc, vaapi, software };

struct BackendInfo {
  const char* name;
  Backend type;
};

constexpr BackendInfo kH264Backends[] = {
    {"h264_nvenc", Backend::nvenc}, {"h264_vaapi", Backend::vaapi}, {"libx264", Backend::software}};
// SVT-AV1 (libsvtav1) is unfit here: with the low-delay structure and constant bitrate its 1.4
// release ignores a requested I picture (it keeps its forced keyframes for random access with a
// constant quality), hands each picture back three to four pictures late and wants a buffer of at
// least 20 ms. Opening it again for each keyframe is no way out: an open takes about half a
// second, some 30 pictures at 60 fps. Nor is it cheaper: its fastest presets spend as much CPU on
// a moving 1080p picture as libaom set up below, or more.
// libaom comes last and only when the software-AV1 setting asks for it: at 1080p60 it needs four
// to five cores, which a share must not spend unasked on its own preview.
constexpr BackendInfo kAv1Backends[] = {
    {"av1_nvenc", Backend::nvenc}, {"av1_vaapi", Backend::vaapi}, {"libaom-av1", Backend::software}};

// The backends tried for `kind`, in order: every one of the list, but for AV1 the software one only
// when `software_av1` says so.
std::vector<BackendInfo> backends_of(CodecKind kind, bool software_av1) {
  std::span<const BackendInfo> all;
  if (kind == CodecKind::av1) all = kAv1Backends;
  if (kind == CodecKind::h264) all = kH264Backends;
  std::vector<BackendInfo> tried;
  for (const auto& b : all) {
    if (kind == CodecKind::av1 && b.type == Backend::software && !software_av1) continue;
    tried.push_back(b);
  }
  return tried;
}

bool nvidia_encode_library_present() {
  void* lib = dlopen("libnvidia-encode.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return false;
  dlclose(lib);
  return true;
}

std::optional<std::string> first_render_node() {
  glob_t g{};
  std::optional<std::string> node;
  if (glob("/dev/dri/renderD*", 0, nullptr, &g) == 0 && g.gl_pathc > 0) node = g.gl_pathv[0];
  globfree(&g);
  return node;
}

int encoder_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

class AvcodecEncoder final : public VideoEncoder {
 public:
  AvcodecEncoder(std::string name, Backend type, CodecContextPtr context, BufferPtr frames)
      : name_(std::move(name)),
        type_(type),
        context_(std::move(context)),
        hw_frames_(std::move(frames)),
        packet_(av_packet_alloc()) {}

  std::string_view name() const override { return name_; }
  bool hardware() const override { return type_ != Backend::software; }
  PixelFormat input_format() const override {
    return type_ == Backend::vaapi ? PixelFormat::nv12 : PixelFormat::i420;
  }

  Result<std::vector<EncodedUnit>> encode(const FrameView& picture, std::int64_t media_time_us,
                                          bool keyframe) override {
    if (!packet_) return Error(sentences::kEncoderOutOfMemory);
    if (picture.format != input_format() || picture.width != unsigned(context_->width) ||
        picture.height != unsigned(context_->height)) {
      return Error(sentences::kUnexpectedFrameSize);
    }
    // The picture stays ours: the frame only points at it, and libavcodec copies what it keeps.
    FramePtr frame(av_frame_alloc());
    if (!frame) return Error(sentences::kEncoderOutOfMemory);
    frame->format = picture.format == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = context_->width;
    frame->height = context_->height;
    for (int i = 0; i < 3; ++i) {
      frame->data[i] = const_cast<std::uint8_t*>(picture.planes[i]);
      frame->linesize[i] = picture.strides[i];
    }
    if (hw_frames_) {
      FramePtr hw(av_frame_alloc());
      if (!hw) return Error(sentences::kEncoderOutOfMemory);
      if (int r = av_hwframe_get_buffer(hw_frames_.get(), hw.get(), 0); r < 0) {
        return Error(name_ + ": " + av_error_text(r));
      }
      if (int r = av_hwframe_transfer_data(hw.get(), frame.get(), 0); r < 0) {
        return Error(name_ + ": " + av_error_text(r));
      }
      frame = std::move(hw);
    }
    // libavcodec refuses timestamps that do not grow; the caller's do, this only guards.
    std::int64_t pts = media_time_us;
    if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
    last_pts_ = pts;
    frame->pts = pts;
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->key_frame = keyframe ? 1 : 0;

    if (int r = avcodec_send_frame(context_.get(), frame.get()); r < 0) {
      return Error(name_ + ": " + av_error_text(r));
    }
    // Whatever came out, each unit with the encoder's own keyframe mark and picture time.
    std::vector<EncodedUnit> units;
    for (;;) {
      const int r = avcodec_receive_packet(context_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) return Error(name_ + ": " + av_error_text(r));
      EncodedUnit unit;
      unit.data.assign(packet_->data, packet_->data + packet_->size);
      unit.media_time_us = packet_->pts == AV_NOPTS_VALUE ? pts : packet_->pts;
      unit.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      units.push_back(std::move(unit));
      av_packet_unref(packet_.get());
    }
    return units;
  }

 private:
  std::string name_;
  Backend type_;
  CodecContextPtr context_;
  BufferPtr hw_frames_;
  PacketPtr packet_;
  std::optional<std::int64_t> last_pts_;
};

// What lets libaom hold 1080p60 on a few cores, measured on moving screen content: speed 10, no
// per-frame re-estimation of the coefficient, mode and motion-vector costs (a sixth less CPU per
// frame), no CDEF filter (a tenth less, with the picture's quality unchanged at the same bits), and
// none of the coding tools that a real-time encoder searches for little gain: 64-point transforms,
// the rarer intra predictors, compound and masked prediction, overlapped and warped motion, the
// finer partitions, more than 3 reference frames, frame order hints and the temporal model. The
// adaptive symbol statistics stay on: without them the picture lost 2 dB at the same bits.
constexpr const char* kAomRealTimeParams =
    "cpu-used=10:coeff-cost-upd-freq=3:mode-cost-upd-freq=3:mv-cost-upd-freq=3:enable-cdef=0:"
    "enable-tx64=0:enable-paeth-intra=0:enable-cfl-intra=0:enable-filter-intra=0:"
    "enable-intra-edge-filter=0:enable-smooth-intra=0:enable-angle-delta=0:enable-dual-filter=0:"
    "enable-interintra-comp=0:enable-masked-comp=0:enable-onesided-comp=0:enable-dist-wtd-comp=0:"
    "enable-diff-wtd-comp=0:max-reference-frames=3:enable-obmc=0:enable-warped-motion=0:"
    "enable-rect-partitions=0:enable-ab-partitions=0:enable-1to4-partitions=0:enable-order-hint=0:"
    "deltaq-mode=0:enable-tpl-model=0";

// Faster presets as the pixel rate grows, so that 1080p60 keeps its frame rate on a few cores.
const char* x264_preset(const EncoderConfig& cfg) {
  const std::uint64_t pixels_per_second = std::uint64_t(cfg.width) * cfg.height * cfg.fps;
  if (pixels_per_second <= 1280ull * 720 * 30) return "veryfast";
  if (pixels_per_second <= 1920ull * 1080 * 30) return "superfast";
  return "ultrafast";
}

void set_option(AVCodecContext* c, const char* key, const char* value) {
  av_opt_set(c->priv_data, key, value, 0);
}

Result<std::unique_ptr<VideoEncoder>> open_backend(const BackendInfo& backend, const EncoderConfig& cfg,
                                                   CodecKind kind) {
  if (backend.type != Backend::software && !hardware_dimensions_valid(cfg)) {
    return Error(sentences::kBroadcastSizeInvalid);
  }
  std::optional<std::string> render_node;
  if (backend.type == Backend::nvenc && !nvidia_encode_library_present()) {
    return Error(sentences::kNvencUnavailable);
  }
  if (backend.type == Backend::vaapi) {
    render_node = first_render_node();
    if (!render_node) return Error(sentences::kNoCompatibleEncoder);
  }
  static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);  // no banner per open
  (void)quiet;
  const AVCodec* codec = avcodec_find_encoder_by_name(backend.name);
  if (!codec) return Error(sentences::kEncoderMissing);
  if (cfg.width == 0 || cfg.height == 0 || cfg.width % 2 || cfg.height % 2 || cfg.fps == 0 ||
      cfg.width > 16384 || cfg.height > 16384) {
    return Error(sentences::kBroadcastSizeInvalid);
  }

  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c) return Error(sentences::kEncoderOutOfMemory);
  c->width = static_cast<int>(cfg.width);
  c->height = static_cast<int>(cfg.height);
  c->time_base = AVRational{1, 1'000'000};
  c->framerate = AVRational{static_cast<int>(cfg.fps), 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  // Constant bitrate with a buffer of one frame's bits that starts full, no B-frames, no
  // automatic keyframes.
  c->bit_rate = cfg.bitrate;
  c->rc_min_rate = cfg.bitrate;
  c->rc_max_rate = cfg.bitrate;
  c->rc_buffer_size = static_cast<int>(cfg.bitrate / cfg.fps);
  c->rc_initial_buffer_occupancy = c->rc_buffer_size;
  c->max_b_frames = 0;
  c->gop_size = INT_MAX;
  c->keyint_min = INT_MAX;
  c->thread_count = encoder_threads();

  BufferPtr hw_frames;
  switch (backend.type) {
    case Backend::nvenc:
      set_option(c.get(), "preset", "p3");
      set_option(c.get(), "tune", "ull");
      set_option(c.get(), "rc", "cbr");
      if (kind == CodecKind::h264) set_option(c.get(), "profile", "baseline");
      set_option(c.get(), "zerolatency", "1");
      set_option(c.get(), "forced-idr", "1");
      set_option(c.get(), "delay", "0");
      set_option(c.get(), "rc-lookahead", "0");
      break;
    case Backend::vaapi: {
      AVBufferRef* device = nullptr;
      if (int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, render_node->c_str(), nullptr, 0);
          r < 0) {
        return Error(std::string(sentences::kNoCompatibleEncoder) + ": " + av_error_text(r));
      }
      BufferPtr device_ref(device);
      hw_frames.reset(av_hwframe_ctx_alloc(device));
      if (!hw_frames) return Error(sentences::kDeviceUnavailable);
      auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames->data);
      frames->format = AV_PIX_FMT_VAAPI;
      frames->sw_format = AV_PIX_FMT_NV12;
      frames->width = c->width;
      frames->height = c->height;
      frames->initial_pool_size = 4;
      if (int r = av_hwframe_ctx_init(hw_frames.get()); r < 0) {
        return Error(std::string(sentences::kDeviceUnavailable) + ": " + av_error_text(r));
      }
      c->hw_frames_ctx = av_buffer_ref(hw_frames.get());
      c->pix_fmt = AV_PIX_FMT_VAAPI;
      set_option(c.get(), "rc_mode", "CBR");
      if (kind == CodecKind::h264) set_option(c.get(), "profile", "constrained_baseline");
      set_option(c.get(), "async_depth", "1");
      break;
    }
    case Backend::software:
      if (kind == CodecKind::h264) {
        set_option(c.get(), "preset", x264_preset(cfg));
        set_option(c.get(), "tune", "zerolatency");
        set_option(c.get(), "profile", "baseline");
        set_option(c.get(), "forced-idr", "1");
        set_option(c.get(), "rc-lookahead", "0");
        // Signalled constant bitrate: the stream carries its buffer model and fills what the
        // picture does not need, so the bits sent match the target.
        set_option(c.get(), "nal-hrd", "cbr");
        set_option(c.get(), "x264-params", "keyint=infinite:scenecut=0:repeat-headers=1");
      } else {
        // Real-time use at its fastest speed (10, beyond the wrapper's own range of 0 to 8); with
        // the three rates equal libaom runs its constant-bitrate control on the buffer above.
        set_option(c.get(), "usage", "realtime");
        set_option(c.get(), "cpu-used", "8");
        set_option(c.get(), "lag-in-frames", "0");
        set_option(c.get(), "row-mt", "1");
        // Tiles enough for every encoder thread: 8 columns and 2 rows at 1080p.
        set_option(c.get(), "tile-columns", cfg.width >= 1920 ? "3" : cfg.width >= 1280 ? "2" : "1");
        set_option(c.get(), "tile-rows", cfg.height >= 720 ? "1" : "0");
        set_option(c.get(), "aq-mode", "0");
        set_option(c.get(), "enable-global-motion", "0");
        set_option(c.get(), "enable-intrabc", "0");
        set_option(c.get(), "enable-restoration", "0");
        set_option(c.get(), "aom-params", kAomRealTimeParams);
      }
      break;
  }

  if (int r = avcodec_open2(c.get(), codec, nullptr); r < 0) {
    return Error(av_error_text(r));
  }
  return std::unique_ptr<VideoEncoder>(
      new AvcodecEncoder(backend.name, backend.type, std::move(c), std::move(hw_frames)));
}

}  // namespace

bool hardware_dimensions_valid(const EncoderConfig& c) {
  const bool fps_ok = c.fps == 15 || c.fps == 30 || c.fps == 60 || c.fps == 120;
  return c.width >= 1 && c.width <= 7680 && c.height >= 1 && c.height <= 4320 && c.width % 2 == 0 &&
         c.height % 2 == 0 && fps_ok;
}

bool software_av1_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv(kSoftwareAv1Variable);
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

std::vector<std::string> video_encoder_backends(CodecKind kind, bool software_av1) {
  std::vector<std::string> names;
  for (const auto& b : backends_of(kind, software_av1)) names.emplace_back(b.name);
  return names;
}

Result<std::unique_ptr<VideoEncoder>> open_encoder_backend(const std::string& backend,
                                                           const EncoderConfig& config, CodecKind kind) {
  for (const auto& b : backends_of(kind, true)) {
    if (backend == b.name) return open_backend(b, config, kind);
  }
  return Error(sentences::kEncoderMissing);
}

Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const EncoderConfig& config, CodecKind kind) {
  std::string reasons;
  for (const auto& b : backends_of(kind, software_av1_enabled())) {
    auto opened = open_backend(b, config, kind);
    if (opened) return opened;
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(b.name) + ": " + opened.message();
  }
  return Error(std::string(sentences::kNoHardwareEncoderFor) + std::string(codec_name(kind)) + ". " +
               reasons);
}

std::vector<CodecKind> native_codecs() {
  static const std::vector<CodecKind> codecs = probe_encoders(open_video_encoder);
  return codecs;
}

}  // namespace kilu::capture
