// The Qt WebEngine side of the shell: the window widget, its page with the navigation hooks, the
// IPC bridge object on the web channel and the local asset origin's scheme handler.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/shell_internal.h"

class QTimer;
class QWebChannel;
class QWebEngineLoadingInfo;

namespace kilu::shell {

// The object pages reach through the web channel. `call` comes from the page-side invoke
// function; `reply` answers one call by its id.
//
// A page that floods the bridge (many thousands of calls at once) makes the engine's message
// queues and the calls' records take tens of MiB for a moment; freed, those pages stay with the
// allocator. Once such a burst has ended (no call for a quiet time), the bridge gives them back.
class IpcBridge : public QObject {
  Q_OBJECT
 public:
  IpcBridge(std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> window, QObject* parent);

 public slots:
  void call(const QString& token, const QString& id, const QString& command, const QString& kind,
            const QString& payload);

 signals:
  void reply(const QString& id, bool ok, const QString& json);

 private:
  void note_call();
  void on_quiet();

  std::weak_ptr<AppCore> app_;
  std::weak_ptr<WindowCore> window_;
  QTimer* quiet_ = nullptr;  // runs once a burst is under way
  std::uint64_t calls_since_release_ = 0;
  std::uint64_t calls_at_check_ = 0;  // the count when the quiet timer was last started
};

class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(QWebEngineProfile* profile, std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> window,
          WindowSpec spec, QObject* parent);

  IpcBridge* bridge() const { return bridge_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_loading_changed(const QWebEngineLoadingInfo& info);
  WindowHandle handle() const { return WindowHandle(window_.lock()); }

  std::weak_ptr<AppCore> app_;
  std::weak_ptr<WindowCore> window_;
  WindowSpec spec_;
  QWebChannel* channel_ = nullptr;
  IpcBridge* bridge_ = nullptr;
  void undo_unasked_navigation();

  QUrl refused_;  // the last top-frame navigation this page refused
  QUrl asked_;    // the last top-frame navigation the hook was asked about
  QUrl allowed_;  // the last top-frame navigation the hook let go on
};

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core, QWidget* owner);
  ~WebWindow() override;

  WebPage* web_page() const { return static_cast<WebPage*>(page()); }

  // An undecorated window is resized from its edges by the shell itself.
  void enable_edge_resize();
  // The page asked for (or left) full screen.
  void set_page_fullscreen(bool on);
  // Records the window's state in its core for the other threads.
  void keep_state();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void emit_event(WindowEvent event);
  Qt::Edges edges_at(const QPoint& global) const;
  bool edge_mouse_event(QWidget* target, QEvent* event);

  std::weak_ptr<AppCore> app_;
  std::shared_ptr<WindowCore> core_;
  bool edge_resize_ = false;
  bool maximized_before_fullscreen_ = false;
  QRect normal_before_fullscreen_;
  // A resize the shell drives itself, where the window manager offers none.
  Qt::Edges resizing_;
  QPoint resize_origin_;
  QRect resize_start_;
  QPointer<QWidget> resize_grab_;
  QPointer<QWidget> edge_cursor_;
};

// Refuses frames of the local asset origin inside pages of any other origin.
class LocalFrameGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  explicit LocalFrameGuard(LocalOrigin origin) : origin_(std::move(origin)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  LocalOrigin origin_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit SchemeHandler(LocalOrigin origin) : origin_(std::move(origin)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  LocalOrigin origin_;
};

}  // namespace kilu::shell
