// A watchdog for soaks of the program's media session (test and benchmark tools only): it tells a
// program whose runtime workers or network thread are held from a machine that did not run it.
//
// Three beats, each stamped on the monotonic clock:
//   - the runtime: a task of the runtime that wakes every 250 ms (a timer on a worker);
//   - the network thread: a probe thread that runs an empty job there every 250 ms
//     (NetworkThread::run_and_wait, as the peers' calls do);
//   - the watchdog itself: a plain thread that wakes every 100 ms.
// When the watchdog wakes more than `late` after it should, the process as a whole was not run
// (a paused or starved machine): it reports {"type":"watchdog","what":"paused",...} with how late it
// woke and how far the wall clock moved against the monotonic one meanwhile. When it wakes on time
// but a beat is older than `late`, the program is stalled: it reports
// {"type":"watchdog","what":"stalled","beat":"runtime"|"network",...} and writes every thread's
// stack (gdb, "thread apply all bt") into `stacks_dir`, at most once per stalled episode.
//
// Threads: the watchdog thread and the probe thread are started by the constructor and joined by
// the destructor, which must run before the runtime and the network thread go. `emit` is called
// on the watchdog thread.
#pragma once

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "rtc/nice_agent.h"
#include "runtime/runtime.h"

extern char** environ;

namespace kilu::stall {

using Clock = std::chrono::steady_clock;

inline std::int64_t ms_since_epoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Every thread's stack of this process, by gdb, into `file`. Blocks until gdb is done.
inline bool dump_stacks(const std::string& file) {
  const std::string pid = std::to_string(::getpid());
  const std::string script = "exec gdb -p " + pid +
                             " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' >'" + file +
                             "' 2>&1";
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Watchdog {
 public:
  struct Options {
    std::chrono::milliseconds late{2000};
    std::string stacks_dir = "/tmp";
  };

  Watchdog(runtime::Runtime& runtime, rtc::NetworkThread& network, std::function<void(const Json&)> emit,
           Options options)
      : emit_(std::move(emit)), options_(std::move(options)) {
    runtime.spawn(beats(runtime_beat_));
    probe_ = std::thread([this, &network] {
      pthread_setname_np(pthread_self(), "kilu-probe");
      std::unique_lock lock(mutex_);
      while (!stop_) {
        lock.unlock();
        network.run_and_wait([] {});
        network_beat_ = ms_since_epoch(Clock::now());
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
      }
    });
    watch_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kilu-watchdog");
      watch();
    });
  }

  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    probe_.join();
    watch_.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // The task ends with the runtime's shutdown, which may come after the watchdog is gone: it holds
  // the beat by a shared pointer of its own.
  static boost::asio::awaitable<void> beats(std::shared_ptr<std::atomic<std::int64_t>> beat) {
    for (;;) {
      co_await runtime::sleep_for(std::chrono::milliseconds(250));
      beat->store(ms_since_epoch(Clock::now()));
    }
  }

  void watch() {
    constexpr auto kTick = std::chrono::milliseconds(100);
    auto last = Clock::now();
    auto last_wall = wall_ms();
    bool stalled = false;
    int dumps = 0;
    // After a pause the beats need a moment to run again: no verdict on them until then.
    Clock::time_point quiet_until{};
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kTick, [this] { return stop_; })) {
      const auto now = Clock::now();
      const auto wall = wall_ms();
      const auto mono_step = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      const auto wall_step = wall - last_wall;
      last = now;
      last_wall = wall;
      const auto late_ms = options_.late.count();
      if (mono_step - kTick.count() > late_ms || wall_step - mono_step > late_ms) {
        emit_(Json{{"type", "watchdog"},
                   {"what", "paused"},
                   {"watchdogLateMs", mono_step - kTick.count()},
                   {"wallAgainstMonotonicMs", wall_step - mono_step}});
        quiet_until = now + options_.late;
        continue;
      }
      if (now < quiet_until) continue;
      const auto at = ms_since_epoch(now);
      const auto runtime_age = at - runtime_beat_->load();
      const auto network_age = at - network_beat_.load();
      const char* beat = runtime_age > late_ms ? "runtime" : network_age > late_ms ? "network" : nullptr;
      if (!beat) {
        if (stalled) emit_(Json{{"type", "watchdog"}, {"what", "recovered"}});
        stalled = false;
        continue;
      }
      if (stalled) continue;
      stalled = true;
      Json line{{"type", "watchdog"},
                {"what", "stalled"},
                {"beat", beat},
                {"runtimeAgeMs", runtime_age},
                {"networkAgeMs", network_age}};
      if (dumps < 5) {
        const std::string file = options_.stacks_dir + "/stall-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++dumps) + ".txt";
        lock.unlock();
        if (dump_stacks(file)) line["stacks"] = file;
        lock.lock();
      }
      emit_(line);
    }
  }

  std::function<void(const Json&)> emit_;
  Options options_;
  std::shared_ptr<std::atomic<std::int64_t>> runtime_beat_ =
      std::make_shared<std::atomic<std::int64_t>>(ms_since_epoch(Clock::now()));
  std::atomic<std::int64_t> network_beat_{ms_since_epoch(Clock::now())};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread probe_;
  std::thread watch_;
};

}  // namespace kilu::stall
