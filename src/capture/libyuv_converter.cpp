// FrameConverter over libyuv: bilinear scaling, then BGRA to I420 or NV12 (BT.601 limited range,
// what the H.264 and AV1 encoders are told).
#include <libyuv.h>

#include <cstring>

#include "capture/frame_converter.h"
#include "capture/sentences.h"

namespace kilu::capture {
namespace {

// Rounds up to a multiple of 32: 961 + 31 = 992, which is already aligned; 1917 gives 1920; 960
// stays 960.
constexpr int align32(std::uint32_t n) {
  return static_cast<int>((n + 31u) & ~31u);
}

// Byte offset of each plane from the start of one buffer, each plane's row stride, and the
// buffer's total size. Planes the format does not use keep offset and stride 0.
struct Layout {
  std::array<std::size_t, 3> offsets{};
  std::array<int, 3> strides{};
  std::size_t bytes = 0;
};

// Lays out a w x h picture in one contiguous buffer. Chroma sides round up, so odd sizes keep
// their last row and column. For 1920 x 1080 I420: Y stride 1920, U and V strides 960; U at
// 1920*1080 = 2073600; V at 2073600 + 960*540 = 2592000; 3110400 bytes in all.
Layout layout_for(PixelFormat format, std::uint32_t w, std::uint32_t h) {
  Layout l;
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (format) {
    case PixelFormat::bgra:
      // BGRA rows are packed with no alignment padding, so the stride is exactly w * 4.
      l.strides = {static_cast<int>(w) * 4, 0, 0};
      l.bytes = std::size_t(w) * 4 * h;
      break;
    case PixelFormat::i420:
      l.strides = {align32(w), align32(cw), align32(cw)};
      l.offsets = {0, std::size_t(l.strides[0]) * h, 0};
      l.offsets[2] = l.offsets[1] + std::size_t(l.strides[1]) * ch;
      l.bytes = l.offsets[2] + std::size_t(l.strides[2]) * ch;
      break;
    case PixelFormat::nv12:
      // NV12's second plane interleaves U and V, so each of its rows holds cw * 2 bytes before
      // alignment.
      l.strides = {align32(w), align32(cw * 2), 0};
      l.offsets = {0, std::size_t(l.strides[0]) * h, 0};
      l.bytes = l.offsets[1] + std::size_t(l.strides[1]) * ch;
      break;
  }
  return l;
}

// Wraps a buffer laid out by layout_for as a view, filling only the planes the format uses: 1 for
// BGRA, 2 for NV12 and 3 for I420.
FrameView view_of(PixelFormat format, std::uint32_t w, std::uint32_t h, const std::uint8_t* base,
                  const Layout& l) {
  FrameView v;
  v.format = format;
  v.width = w;
  v.height = h;
  const int planes = format == PixelFormat::bgra ? 1 : format == PixelFormat::nv12 ? 2 : 3;
  for (int i = 0; i < planes; ++i) {
    v.planes[i] = base + l.offsets[i];
    v.strides[i] = l.strides[i];
  }
  return v;
}

// A single error value returned for every failing libyuv call.
const Error kConversionError{sentences::kConversionFailed};

}  // namespace

// Views the converter's own output buffer; a plane whose stride is 0 is unused and stays null. The
// pixels change with each convert_frame call, and the view must not outlive the converter.
FrameView FrameConverter::output() const {
  FrameView v;
  v.format = output_format_;
  v.width = output_width_;
  v.height = output_height_;
  for (int i = 0; i < 3; ++i) {
    if (strides_[i] == 0) continue;
    v.planes[i] = output_.data() + offsets_[i];
    v.strides[i] = strides_[i];
  }
  return v;
}

// Fixes the input size, output size and format for the converter's whole life, and allocates the
// zero-filled output buffer once.
Result<std::shared_ptr<FrameConverter>> new_frame_converter(std::uint32_t in_w, std::uint32_t in_h,
                                                            std::uint32_t out_w, std::uint32_t out_h,
                                                            PixelFormat format) {
  constexpr std::uint32_t kMaxSide = 16384;
  // Rejects sides of zero or over 16384. For I420 and NV12 it also rejects odd output sides,
  // because their chroma planes are half size in each direction.
  if (in_w == 0 || in_h == 0 || out_w == 0 || out_h == 0 || in_w > kMaxSide || in_h > kMaxSide ||
      out_w > kMaxSide || out_h > kMaxSide ||
      (format != PixelFormat::bgra && (out_w % 2 != 0 || out_h % 2 != 0))) {
    return Error(sentences::kConversionSizeInvalid);
  }
  std::shared_ptr<FrameConverter> c(new FrameConverter());
  c->input_width_ = in_w;
  c->input_height_ = in_h;
  c->output_width_ = out_w;
  c->output_height_ = out_h;
  c->output_format_ = format;
  c->copy_only_ = in_w == out_w && in_h == out_h && format == PixelFormat::bgra;
  const Layout l = layout_for(format, out_w, out_h);
  c->output_.assign(l.bytes, 0);
  c->offsets_ = l.offsets;
  c->strides_ = l.strides;
  return c;
}

// Writes one frame into the converter's output buffer. The input must match the size given at
// creation. BGRA input goes to any output format; I420 input goes only to I420 or NV12. scratch_
// holds intermediate pictures, is reused across calls and grows to the largest size needed.
Status convert_frame(FrameConverter& c, const FrameView& in) {
  if (in.width != c.input_width_ || in.height != c.input_height_ || !in.planes[0]) {
    return Error(sentences::kUnexpectedFrameSize);
  }
  const std::uint32_t ow = c.output_width_, oh = c.output_height_;
  const bool scaled = in.width != ow || in.height != oh;
  std::uint8_t* out = c.output_.data();
  auto plane = [&](int i) { return out + c.offsets_[i]; };
  const auto& s = c.strides_;
  const int iw = static_cast<int>(in.width), ih = static_cast<int>(in.height);
  const int w = static_cast<int>(ow), h = static_cast<int>(oh);

  if (in.format == PixelFormat::bgra) {
    const std::uint8_t* src = in.planes[0];
    int src_stride = in.strides[0];
    // BGRA to BGRA is a bilinear scale when the sizes differ. Otherwise it is a row copy that
    // drops any padding in the input stride.
    if (c.output_format_ == PixelFormat::bgra) {
      const int r = scaled
                        ? libyuv::ARGBScale(src, src_stride, iw, ih, out, s[0], w, h, libyuv::kFilterBilinear)
                        : libyuv::ARGBCopy(src, src_stride, out, s[0], w, h);
      return r == 0 ? ok_status() : Status(kConversionError);
    }
    if (scaled && c.output_format_ == PixelFormat::i420) {
      // Colour conversion first, at the input size, then scaling of 1.5 instead of 4 bytes a
      // pixel: about half the work of scaling the BGRA picture.
      const Layout l = layout_for(PixelFormat::i420, in.width, in.height);
      // Scratch is sized for I420 at the input size; for 3840 x 2160 that is 8294400 + 2 * 2073600
      // = 12441600 bytes.
      c.scratch_.resize(l.bytes);
      std::uint8_t* b = c.scratch_.data();
      if (libyuv::ARGBToI420(src, src_stride, b + l.offsets[0], l.strides[0], b + l.offsets[1], l.strides[1],
                             b + l.offsets[2], l.strides[2], iw, ih) != 0 ||
          libyuv::I420Scale(b + l.offsets[0], l.strides[0], b + l.offsets[1], l.strides[1], b + l.offsets[2],
                            l.strides[2], iw, ih, plane(0), s[0], plane(1), s[1], plane(2), s[2], w, h,
                            libyuv::kFilterBilinear) != 0) {
        return kConversionError;
      }
      return ok_status();
    }
    // The remaining scaled case is NV12 output. The BGRA picture is scaled into scratch with
    // packed rows, and that copy is then converted as if it were the input.
    if (scaled) {
      c.scratch_.resize(std::size_t(ow) * 4 * oh);
      if (libyuv::ARGBScale(src, src_stride, iw, ih, c.scratch_.data(), w * 4, w, h,
                            libyuv::kFilterBilinear) != 0) {
        return kConversionError;
      }
      src = c.scratch_.data();
      src_stride = w * 4;
    }
    // Colour conversion at the output size, from the input or from its scaled copy.
    const int r =
        c.output_format_ == PixelFormat::i420
            ? libyuv::ARGBToI420(src, src_stride, plane(0), s[0], plane(1), s[1], plane(2), s[2], w, h)
            : libyuv::ARGBToNV12(src, src_stride, plane(0), s[0], plane(1), s[1], w, h);
    return r == 0 ? ok_status() : Status(kConversionError);
  }

  // I420 input is scaled through scratch when the sizes differ. It is then copied into the I420
  // output, or its U and V are interleaved into NV12.
  if (in.format == PixelFormat::i420 && c.output_format_ != PixelFormat::bgra) {
    std::array<const std::uint8_t*, 3> p = in.planes;
    std::array<int, 3> st = in.strides;
    if (scaled) {
      const Layout l = layout_for(PixelFormat::i420, ow, oh);
      c.scratch_.resize(l.bytes);
      std::uint8_t* b = c.scratch_.data();
      if (libyuv::I420Scale(p[0], st[0], p[1], st[1], p[2], st[2], iw, ih, b + l.offsets[0], l.strides[0],
                            b + l.offsets[1], l.strides[1], b + l.offsets[2], l.strides[2], w, h,
                            libyuv::kFilterBilinear) != 0) {
        return kConversionError;
      }
      // view_of is used only to get the plane pointers and strides inside scratch.
      const FrameView v = view_of(PixelFormat::i420, ow, oh, b, l);
      p = v.planes;
      st = v.strides;
    }
    const int r =
        c.output_format_ == PixelFormat::i420
            ? libyuv::I420Copy(p[0], st[0], p[1], st[1], p[2], st[2], plane(0), s[0], plane(1), s[1],
                               plane(2), s[2], w, h)
            : libyuv::I420ToNV12(p[0], st[0], p[1], st[1], p[2], st[2], plane(0), s[0], plane(1), s[1], w, h);
    return r == 0 ? ok_status() : Status(kConversionError);
  }
  // Reached for NV12 input, and for I420 input with BGRA output.
  return Error(sentences::kConversionUnsupported);
}

}  // namespace kilu::capture
