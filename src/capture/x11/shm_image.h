// Reading a rectangle of a drawable into memory: through a MIT-SHM segment the server writes into
// when the server offers shared memory, else through a plain GetImage reply. The pixels stay in
// the reader's buffer until the next read.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "capture/x11/connection.h"

namespace kilu::capture::x11 {

// A shared-memory segment attached on both sides; detached and removed when dropped.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { release(); }

  // Makes sure at least `bytes` are attached; false when shared memory cannot be used.
  bool ensure(xcb_connection_t* c, std::size_t bytes);
  xcb_shm_seg_t id() const { return seg_; }
  std::uint8_t* data() const { return data_; }

 private:
  void release();
  xcb_connection_t* conn_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class ImageReader {
 public:
  // Asks the server whether it offers shared memory.
  explicit ImageReader(const Connection& conn);

  // BGRA rows of width * 4 bytes, or null when the server could not give the rectangle (the
  // drawable changed under the request, say).
  std::uint8_t* read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                     std::uint16_t height);

 private:
  const Connection& conn_;
  bool use_shm_ = false;
  ShmSegment shm_;
  std::vector<std::uint8_t> image_;
};

}  // namespace kilu::capture::x11
