// libnice: one GLib main-loop thread for every agent of the stack, and the ICE agent on it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rtc/ice_agent.h"

namespace kilu::rtc {

class NetworkThread {
 public:
  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  void* context() const { return context_; }  // GMainContext*
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs fn on the thread and waits for it (runs it at once when already there).
  void run_and_wait(std::function<void()> fn);

 private:
  struct Job;
  void run_jobs();

  void* context_ = nullptr;  // GMainContext*
  void* loop_ = nullptr;     // GMainLoop*
  std::thread thread_;
  std::mutex jobs_mutex_;
  std::deque<std::shared_ptr<Job>> jobs_;  // waiting for the thread, oldest first
};

Result<std::unique_ptr<IceAgent>> create_nice_agent(NetworkThread& thread, IceAgentConfig config,
                                                    IceAgent::Callbacks callbacks);

}  // namespace kilu::rtc
