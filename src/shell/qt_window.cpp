#include "shell/qt_window.h"

#include <QBuffer>
#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWindow>

#include <algorithm>
#include <chrono>

#include "base/memory.h"
#include "shell/local_pages.h"
#include "shell/page_ipc.h"
#include "shell/sentences.h"

namespace kilu::shell {
namespace {

std::string url_text(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// How far inside the border of an undecorated window a press starts a resize (logical pixels).
constexpr int kResizeMargin = 6;

Qt::CursorShape cursor_for(Qt::Edges edges) {
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    const bool main_diagonal =
        edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
    return main_diagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  }
  return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

// Every window.open of a page is denied (the new-window hook decides what the browser gets), so
// the page is told so at once, as it would be by a refused window: the call returns null. Runs in
// every frame; a navigation of an existing frame by name keeps its answer.
constexpr const char* kDeniedWindowsScript =
    R"JS((()=>{const open=window.open;if(typeof open!=="function")return;)JS"
    R"JS(const own=new Set(["_self","_top","_parent"]);window.open=function(...args){const r=open.apply(this,args);)JS"
    R"JS(return own.has(String(args[1]??"").toLowerCase())?r:null};})())JS";

}  // namespace

// ---- IPC bridge ----------------------------------------------------------------------------------

// A burst: this many calls since the heap was last trimmed; it has ended after a quiet time.
constexpr std::uint64_t kBurstCalls = 1000;
constexpr auto kBurstQuietTime = std::chrono::seconds(3);

IpcBridge::IpcBridge(std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> window, QObject* parent)
    : QObject(parent), app_(std::move(app)), window_(std::move(window)), quiet_(new QTimer(this)) {
  quiet_->setSingleShot(true);
  quiet_->setInterval(kBurstQuietTime);
  connect(quiet_, &QTimer::timeout, this, &IpcBridge::on_quiet);
}

void IpcBridge::note_call() {
  ++calls_since_release_;
  if (calls_since_release_ < kBurstCalls || quiet_->isActive()) return;
  calls_at_check_ = calls_since_release_;
  quiet_->start();
}

void IpcBridge::on_quiet() {
  if (calls_since_release_ != calls_at_check_) {  // still busy: look again a quiet time later
    calls_at_check_ = calls_since_release_;
    quiet_->start();
    return;
  }
  calls_since_release_ = 0;
  return_free_heap_memory();
}

void IpcBridge::call(const QString& token, const QString& id, const QString& command, const QString& kind,
                     const QString& payload) {
  note_call();
  auto app = app_.lock();
  auto window = window_.lock();
  if (!app || !window) return;
  std::string name = command.toStdString();
  Resolver resolver(std::make_shared<CallCore>(app_, window_, id, name));

  // Only a document that ran the shell's own script holds the token: a sub-frame or a script that
  // found the channel some other way cannot call anything.
  if (!token_matches(window->token, token.toStdString())) {
    resolver.reject(sentences::command_not_allowed(name));
    return;
  }
  Caller caller{window->label, window->label, window->url()};
  if (!app->config.permit) {
    resolver.reject(sentences::command_not_allowed(name));
    return;
  }
  if (Status allowed = app->config.permit(name, caller); !allowed) {
    resolver.reject(allowed.message());
    return;
  }
  auto decoded = decode_payload(kind.toStdString(), payload.toStdString());
  if (!decoded) {
    resolver.reject(decoded.message());
    return;
  }
  InvokeCall invoke{name, std::move(decoded->json), std::move(decoded->bytes), WindowHandle(window),
                    resolver};
  bool taken = app->handler && app->handler(AppHandle(app), invoke);
  if (!taken) resolver.reject(sentences::command_not_found(name));
}

// ---- page ----------------------------------------------------------------------------------------

WebPage::WebPage(QWebEngineProfile* profile, std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> window,
                 WindowSpec spec, QObject* parent)
    : QWebEnginePage(profile, parent), app_(app), window_(window), spec_(std::move(spec)) {
  channel_ = new QWebChannel(this);
  bridge_ = new IpcBridge(app_, window_, this);
  channel_->registerObject(QString::fromUtf8(kBridgeObjectName.data(), kBridgeObjectName.size()), bridge_);
  setWebChannel(channel_, QWebEngineScript::MainWorld);

  auto add_script = [this](const std::string& source, const QString& name) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(QString::fromStdString(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    scripts().insert(script);
  };
  add_script(page_ipc_script(app->channel_library.toStdString(), window->token), QStringLiteral("kilu-ipc"));
  int index = 0;
  for (const auto& source : spec_.init_scripts) {
    add_script(source, QStringLiteral("kilu-init-%1").arg(index++));
  }
  {
    QWebEngineScript denied;
    denied.setName(QStringLiteral("kilu-denied-windows"));
    denied.setSourceCode(QString::fromUtf8(kDeniedWindowsScript));
    denied.setInjectionPoint(QWebEngineScript::DocumentCreation);
    denied.setWorldId(QWebEngineScript::MainWorld);
    denied.setRunsOnSubFrames(true);
    scripts().insert(denied);
  }
  if (spec_.transparent) setBackgroundColor(Qt::transparent);

  // A page may show an element full screen; no script opens a window without the user's gesture.
  settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  connect(this, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
    auto core = window_.lock();
    WebWindow* widget = core ? core->widget.data() : nullptr;
    if (widget == nullptr) {
      request.reject();
      return;
    }
    request.accept();
    widget->set_page_fullscreen(request.toggleOn());
  });

  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (auto core = window_.lock()) core->set_url(url_text(url));
  });
  connect(this, &QWebEnginePage::loadingChanged, this, &WebPage::on_loading_changed);
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Never accepted: no page opens a second window of its own.
    if (spec_.on_new_window) spec_.on_new_window(url_text(request.requestedUrl()));
  });
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame || !spec_.on_navigation) return true;
  asked_ = url;
  bool allowed = spec_.on_navigation(url_text(url));
  refused_ = allowed ? QUrl() : url;
  if (allowed) allowed_ = url;
  return allowed;
}

// The engine commits some top-level documents without asking (about:blank has no request to
// hold back). When the hook refuses one, the window loads again the last page the hook let in
// (history entries may carry addresses the page set itself, which the hook never saw).
void WebPage::undo_unasked_navigation() {
  QTimer::singleShot(0, this, [this] {
    if (allowed_.isValid()) load(allowed_);
  });
}

void WebPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
  WindowHandle window = handle();
  std::string url = url_text(info.url());
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      // The engine announces a load before it learns that the navigation was refused; a
      // refused one is no page load.
      if (!refused_.isEmpty() && info.url() == refused_) {
        refused_ = QUrl();
        return;
      }
      if (spec_.on_navigation && info.url() != asked_) {
        asked_ = info.url();
        if (!spec_.on_navigation(url)) {
          undo_unasked_navigation();
          return;
        }
      }
      if (spec_.on_page_load) spec_.on_page_load(window, PageLoad::started, url);
      return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      if (spec_.on_page_load) spec_.on_page_load(window, PageLoad::finished, url);
      if (spec_.on_load_finished) spec_.on_load_finished(window, LoadOutcome::succeeded);
      return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
      if (spec_.on_page_load) spec_.on_page_load(window, PageLoad::finished, url);
      if (spec_.on_load_finished) spec_.on_load_finished(window, LoadOutcome::failed);
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
      if (spec_.on_load_finished) spec_.on_load_finished(window, LoadOutcome::cancelled);
      return;
  }
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  if (qEnvironmentVariableIsSet("KILU_PAGE_CONSOLE")) {
    fprintf(stderr, "[page %d] %s (%s:%d)\n", static_cast<int>(level), qPrintable(message),
            qPrintable(source), line);
  }
}

// ---- window --------------------------------------------------------------------------------------

WebWindow::WebWindow(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core, QWidget* owner)
    : QWebEngineView(owner), app_(app), core_(std::move(core)) {
  if (owner != nullptr) setWindowFlag(Qt::Window, true);
  setAttribute(Qt::WA_DeleteOnClose);
}

void WebWindow::enable_edge_resize() {
  edge_resize_ = true;
  for (QObject* child : children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) widget->installEventFilter(this);
  }
}

void WebWindow::set_page_fullscreen(bool on) {
  if (on == isFullScreen()) return;
  if (on) {
    maximized_before_fullscreen_ = isMaximized();
    // The window covers its screen itself first, for window managers that do not place
    // full-screen windows (and none at all); the size it had is kept for the way back.
    normal_before_fullscreen_ = maximized_before_fullscreen_ ? QRect() : geometry();
    if (QScreen* screen = this->screen()) setGeometry(screen->geometry());
    showFullScreen();
    return;
  }
  if (maximized_before_fullscreen_) {
    showMaximized();
  } else {
    showNormal();
    if (normal_before_fullscreen_.isValid()) setGeometry(normal_before_fullscreen_);
  }
  normal_before_fullscreen_ = QRect();
}

void WebWindow::keep_state() {
  KeptWindowState state;
  state.minimized = isMinimized();
  state.maximized = isMaximized();
  state.fullscreen = isFullScreen();
  state.focused = isActiveWindow();
  // Read without creating a native window.
  state.native_id = static_cast<std::uint64_t>(internalWinId());
  core_->keep_state(state);
}

bool WebWindow::event(QEvent* event) {
  if (event->type() == QEvent::WinIdChange) keep_state();
  // The engine renders into a child widget that it may replace; each one is watched for edges.
  if (edge_resize_ && event->type() == QEvent::ChildAdded) {
    if (auto* widget = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) {
      widget->installEventFilter(this);
    }
  }
  return QWebEngineView::event(event);
}

bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  if (edge_resize_) {
    if (auto* widget = qobject_cast<QWidget*>(watched);
        widget != nullptr && edge_mouse_event(widget, event)) {
      return true;
    }
  }
  return QWebEngineView::eventFilter(watched, event);
}

Qt::Edges WebWindow::edges_at(const QPoint& global) const {
  Qt::Edges edges;
  if (isMaximized() || isFullScreen() || minimumSize() == maximumSize()) return edges;
  const QRect frame = geometry();
  if (global.x() < frame.left() + kResizeMargin) edges |= Qt::LeftEdge;
  if (global.x() > frame.right() - kResizeMargin) edges |= Qt::RightEdge;
  if (global.y() < frame.top() + kResizeMargin) edges |= Qt::TopEdge;
  if (global.y() > frame.bottom() - kResizeMargin) edges |= Qt::BottomEdge;
  return edges;
}

// Presses on the border resize the window, through the window manager when it offers that, else
// by following the mouse here; the minimum size holds either way. Returns true for the events the
// page must not see.
bool WebWindow::edge_mouse_event(QWidget* target, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) {
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint global = mouse->globalPosition().toPoint();

  if (resizing_) {
    if (type == QEvent::MouseMove) {
      const QPoint delta = global - resize_origin_;
      QRect next = resize_start_;
      const QSize least = minimumSize();
      if (resizing_ & Qt::LeftEdge)
        next.setLeft(std::min(next.left() + delta.x(), next.right() + 1 - least.width()));
      if (resizing_ & Qt::RightEdge)
        next.setRight(std::max(next.right() + delta.x(), next.left() - 1 + least.width()));
      if (resizing_ & Qt::TopEdge)
        next.setTop(std::min(next.top() + delta.y(), next.bottom() + 1 - least.height()));
      if (resizing_ & Qt::BottomEdge) {
        next.setBottom(std::max(next.bottom() + delta.y(), next.top() - 1 + least.height()));
      }
      setGeometry(next);
    } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
      resizing_ = {};
      if (resize_grab_) resize_grab_->releaseMouse();
      resize_grab_.clear();
    }
    return true;
  }

  const Qt::Edges edges = edges_at(global);
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
    if (edges) {
      target->setCursor(cursor_for(edges));
      edge_cursor_ = target;
      return true;
    }
    if (edge_cursor_ == target) {
      // Back inside: the page sets its own cursor again with this move.
      target->unsetCursor();
      edge_cursor_.clear();
    }
    return false;
  }
  if (type != QEvent::MouseButtonPress || mouse->button() != Qt::LeftButton || !edges) return false;
  QWindow* window = windowHandle();
  if (window != nullptr && window->startSystemResize(edges)) return true;
  resizing_ = edges;
  resize_origin_ = global;
  resize_start_ = geometry();
  resize_grab_ = target;
  target->grabMouse(cursor_for(edges));
  return true;
}

WebWindow::~WebWindow() {
  core_->mark_gone();
  emit_event(WindowEvent{WindowEvent::Kind::destroyed});
  if (auto app = app_.lock()) app->remove_window(core_.get());
  core_->handlers.clear();
}

void WebWindow::emit_event(WindowEvent event) {
  auto app = app_.lock();
  if (!app) return;
  auto handlers = core_->handlers;  // a handler may register another
  for (const auto& handler : handlers) handler(AppHandle(app), event);
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  emit_event(WindowEvent{WindowEvent::Kind::resized});
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  emit_event(WindowEvent{WindowEvent::Kind::moved});
}

void WebWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::ActivationChange) keep_state();
  if (event->type() == QEvent::WindowStateChange) {
    // Minimising, maximising and restoring reach the program as size changes.
    emit_event(WindowEvent{WindowEvent::Kind::resized});
  } else if (event->type() == QEvent::ActivationChange) {
    emit_event(WindowEvent{WindowEvent::Kind::focused, isActiveWindow()});
  }
}

void WebWindow::closeEvent(QCloseEvent* event) {
  emit_event(WindowEvent{WindowEvent::Kind::close_requested});
  event->accept();
}

// ---- local asset origin --------------------------------------------------------------------------

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host().toStdString() != origin_.host || !origin_.asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != QByteArrayLiteral("GET")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto reply = local_reply(url.path(QUrl::FullyEncoded).toStdString(), origin_.asset, origin_.html_policy);
  if (!reply) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(reply->body.data(), static_cast<qsizetype>(reply->body.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(reply->content_type), buffer);
}

void LocalFrameGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const auto type = info.resourceType();
  if (type != QWebEngineUrlRequestInfo::ResourceTypeSubFrame &&
      type != QWebEngineUrlRequestInfo::ResourceTypeObject) {
    return;
  }
  if (is_foreign_local_frame(origin_.scheme, origin_.origin(), url_text(info.requestUrl()),
                             url_text(info.firstPartyUrl()))) {
    info.block(true);
  }
}

}  // namespace kilu::shell
