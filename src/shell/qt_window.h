// The Qt WebEngine side of the shell: the window widget, its page with the navigation hooks, the
// IPC bridge object on the web channel and the local asset origin's scheme handler.
#pragma once

#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <memory>
#include <string>

#include "shell/shell_internal.h"

class QWebChannel;
class QWebEngineLoadingInfo;

namespace kilu::shell {

// The object pages reach through the web channel. `call` comes from the page-side invoke
// function; `reply` answers one call by its id.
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
  std::weak_ptr<AppCore> app_;
  std::weak_ptr<WindowCore> window_;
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
  QUrl refused_;  // the last top-frame navigation this page refused
};

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core, QWidget* owner);
  ~WebWindow() override;

  WebPage* web_page() const { return static_cast<WebPage*>(page()); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void emit_event(WindowEvent event);

  std::weak_ptr<AppCore> app_;
  std::shared_ptr<WindowCore> core_;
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
