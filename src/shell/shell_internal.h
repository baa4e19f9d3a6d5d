// The shared cores behind the shell's handles (Qt implementation).
#pragma once

#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

class QApplication;
class QObject;
class QWebEngineProfile;

namespace kilu::shell {

class WebWindow;
class SchemeHandler;
class LocalFrameGuard;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  Config config;
  StateRegistry states;
  InvokeHandler handler;
  SetupStep setup;
  QString channel_library;

  // Arguments handed to the engine; they must outlive the application object.
  std::vector<std::string> args;
  std::vector<char*> argv;
  int argc = 0;

  std::unique_ptr<QApplication> qapp;
  std::thread::id main_thread;

  // Main thread only.
  std::map<std::filesystem::path, std::unique_ptr<QWebEngineProfile>> profiles;
  std::unique_ptr<QWebEngineProfile> ephemeral_profile;
  std::unique_ptr<SchemeHandler> scheme_handler;
  std::unique_ptr<LocalFrameGuard> frame_guard;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Queues `task` to the main thread; false once the application has shut down.
  bool post(std::function<void()> task);
  // Runs at once on the main thread, else queues.
  bool run_on_main(std::function<void()> task);

  void set_dispatcher(QObject* dispatcher);

  std::shared_ptr<WindowCore> find_window(std::string_view label);
  bool add_window(const std::shared_ptr<WindowCore>& window);
  void remove_window(const WindowCore* window);
  std::vector<std::shared_ptr<WindowCore>> windows_snapshot();

 private:
  std::mutex mutex_;
  QObject* dispatcher_ = nullptr;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows_;
};

// A window's state as the main thread last saw it.
struct KeptWindowState {
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  std::uint64_t native_id = 0;  // 0: no native window yet
};

class WindowCore {
 public:
  WindowCore(std::string label, std::weak_ptr<AppCore> app) : label(std::move(label)), app(std::move(app)) {}

  const std::string label;
  const std::weak_ptr<AppCore> app;
  std::string token;  // the page IPC secret of this webview

  // Main thread only.
  QPointer<WebWindow> widget;
  std::vector<WindowEventHandler> handlers;

  std::string url() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  void set_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  // Written by the main thread as the window changes; read by any thread without waiting for it.
  KeptWindowState kept_state() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void keep_state(const KeptWindowState& state) {
    std::lock_guard lock(mutex_);
    kept_ = state;
  }
  bool alive() const { return alive_.load(); }
  void mark_gone() { alive_.store(false); }

 private:
  mutable std::mutex mutex_;
  std::string url_;
  KeptWindowState kept_;
  std::atomic<bool> alive_{true};
};

class CallCore {
 public:
  CallCore(std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> window, QString id, std::string command)
      : app_(std::move(app)), window_(std::move(window)), id_(std::move(id)), command_(std::move(command)) {}
  ~CallCore();

  void answer(bool ok, const Json& value);
  bool answered() const { return answered_.load(); }

 private:
  std::weak_ptr<AppCore> app_;
  std::weak_ptr<WindowCore> window_;
  QString id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace kilu::shell
