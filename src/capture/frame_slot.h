// The one-slot mailbox between the capture thread and the encoder thread, and the keyframe
// Signal that wakes the encoder through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/frame_converter.h"
#include "capture/media_types.h"

namespace kilu::capture {

// A converted frame and its capture instant; empty when the lease holds no converter.
struct SlotFrame {
  FrameLease frame;
  Instant captured_at{};
  explicit operator bool() const { return static_cast<bool>(frame); }
};

// Holds at most the newest converted frame; a new frame replaces an unread one, whose converter
// is freed at once. Capture notifies one waiter of `frame_ready` after unlocking.
struct FrameSlot {
  std::mutex mutex;
  std::condition_variable frame_ready;
  SlotFrame latest;  // guarded by mutex

  void put(SlotFrame frame) {
    {
      std::lock_guard lock(mutex);
      latest = std::move(frame);
    }
    frame_ready.notify_one();
  }
  SlotFrame take() {
    std::lock_guard lock(mutex);
    return std::exchange(latest, SlotFrame{});
  }
};

// A keyframe request: a flag that any thread raises and only the encoder thread clears, plus a
// weak link to the running capture's mailbox so that raising it wakes the encoder.
struct Signal {
  std::atomic<bool> raised{false};
  std::mutex link_mutex;
  std::weak_ptr<FrameSlot> frame_slot_link;

  void link(const std::shared_ptr<FrameSlot>& slot) {
    std::lock_guard lock(link_mutex);
    frame_slot_link = slot;
  }
  // Wakes the encoder thread waiting on the linked mailbox, if there is one. Never holds two locks
  // at once.
  void wake();
};

// Raises the keyframe request and wakes the encoder thread. Never fails.
void raise_signal(Signal& signal);

}  // namespace kilu::capture
