/*
 * Reads a rectangle of a drawable as 32-bit Z-pixmap pixels, preferring a MIT-SHM segment the
 * server writes into and falling back to GetImage. ShmSegment keeps one System V segment attached
 * both in this process and on the server, and replaces it only when a larger read comes.
 * ImageReader::read returns a pointer into that segment or into its own vector, valid until the
 * next read.
 */
#include "capture/x11/shm_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

namespace kilu::capture::x11 {

bool ShmSegment::ensure(xcb_connection_t* c, std::size_t bytes) {
  // A segment at least as large is reused, so a shrinking frame keeps the bigger segment; only
  // growth re-creates it.
  if (data_ && bytes <= size_) return true;
  release();
  conn_ = c;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  seg_ = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id, 0)));
  shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
  if (err) {
    shmdt(addr);
    return false;
  }
  data_ = static_cast<std::uint8_t*>(addr);
  size_ = bytes;
  return true;
}

void ShmSegment::release() {
  if (!data_) return;
  xcb_shm_detach(conn_, seg_);
  xcb_flush(conn_);
  shmdt(data_);
  data_ = nullptr;
  size_ = 0;
}

ImageReader::ImageReader(const Connection& conn) : conn_(conn) {
  if (conn.extension(&xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(conn.get(), xcb_shm_query_version(conn.get()), nullptr));
    use_shm_ = v != nullptr;
  }
}

std::uint8_t* ImageReader::read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                                std::uint16_t height) {
  xcb_connection_t* c = conn_.get();
  // Four bytes a pixel: a 1920x1080 read needs 1920 * 1080 * 4 = 8,294,400 bytes.
  const std::size_t bytes = std::size_t(width) * height * 4;
  if (use_shm_ && shm_.ensure(c, bytes)) {
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.id(), 0),
        nullptr));
    if (!r) return nullptr;
    return shm_.data();
  }
  // Any failure to set up the segment turns shared memory off for every later read of this reader,
  // not just this one.
  use_shm_ = false;
  Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), nullptr));
  // A reply shorter than width * height * 4 counts as failure, so a caller may always read the
  // whole rectangle.
  if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) return nullptr;
  image_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + bytes);
  return image_.data();
}

}  // namespace kilu::capture::x11
