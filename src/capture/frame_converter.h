// FrameConverter scales and converts one captured picture into a buffer of its own, of a fixed
// size and pixel format. Capture keeps a pool of three and hands them to the encoder through the
// FrameSlot; a converter is free by an explicit flag that the lease holding it clears.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "capture/frame_view.h"

namespace kilu::capture {

class FrameConverter {
 public:
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  std::uint32_t output_width() const { return output_width_; }
  std::uint32_t output_height() const { return output_height_; }
  PixelFormat output_format() const { return output_format_; }
  // The input is already in the output's size and format: conversion is a plain copy.
  bool copy_only() const { return copy_only_; }

  // The converted picture; valid until the next conversion.
  FrameView output() const;

  // Marks the converter taken; false when someone already holds it.
  bool try_take() { return !busy_.exchange(true, std::memory_order_acq_rel); }
  void release() { busy_.store(false, std::memory_order_release); }
  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  friend Result<std::shared_ptr<FrameConverter>> new_frame_converter(std::uint32_t, std::uint32_t,
                                                                     std::uint32_t, std::uint32_t,
                                                                     PixelFormat);
  friend Status convert_frame(FrameConverter&, const FrameView&);
  FrameConverter() = default;

  std::uint32_t input_width_ = 0, input_height_ = 0;
  std::uint32_t output_width_ = 0, output_height_ = 0;
  PixelFormat output_format_ = PixelFormat::bgra;
  bool copy_only_ = false;
  std::vector<std::uint8_t> output_;  // the picture, planes back to back
  std::array<std::size_t, 3> offsets_{};
  std::array<int, 3> strides_{};
  std::vector<std::uint8_t> scratch_;  // the scaled input before colour conversion
  std::atomic<bool> busy_{false};
};

// A converter of in_w x in_h to out_w x out_h in `format` (even sizes for the YUV formats).
Result<std::shared_ptr<FrameConverter>> new_frame_converter(std::uint32_t in_w, std::uint32_t in_h,
                                                            std::uint32_t out_w, std::uint32_t out_h,
                                                            PixelFormat format);

// Converts `input` (bgra or i420, of the converter's input size) into the converter's buffer.
Status convert_frame(FrameConverter& converter, const FrameView& input);

// Holds a taken converter and frees it when dropped.
class FrameLease {
 public:
  FrameLease() = default;
  explicit FrameLease(std::shared_ptr<FrameConverter> converter) : converter_(std::move(converter)) {}
  FrameLease(FrameLease&& other) noexcept = default;
  FrameLease& operator=(FrameLease&& other) noexcept {
    if (this != &other) {
      reset();
      converter_ = std::move(other.converter_);
    }
    return *this;
  }
  ~FrameLease() { reset(); }

  void reset() {
    if (converter_) converter_->release();
    converter_.reset();
  }
  explicit operator bool() const { return converter_ != nullptr; }
  FrameConverter& converter() const { return *converter_; }
  FrameView view() const { return converter_->output(); }

 private:
  std::shared_ptr<FrameConverter> converter_;
};

}  // namespace kilu::capture
