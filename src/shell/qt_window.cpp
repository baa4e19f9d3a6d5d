#include "shell/qt_window.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>

#include "shell/local_pages.h"
#include "shell/page_ipc.h"

namespace kilu::shell {
namespace {

std::string url_text(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

// ---- IPC bridge ----------------------------------------------------------------------------------

IpcBridge::IpcBridge(std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> window, QObject* parent)
    : QObject(parent), app_(std::move(app)), window_(std::move(window)) {}

void IpcBridge::call(const QString& token, const QString& id, const QString& command, const QString& kind,
                     const QString& payload) {
  auto app = app_.lock();
  auto window = window_.lock();
  if (!app || !window) return;
  std::string name = command.toStdString();
  Resolver resolver(std::make_shared<CallCore>(app_, window_, id, name));

  // Only a document that ran the shell's own script holds the token: a sub-frame or a script that
  // found the channel some other way cannot call anything.
  if (!token_matches(window->token, token.toStdString())) {
    resolver.reject(not_allowed(name));
    return;
  }
  Caller caller{window->label, window->label, window->url()};
  if (!app->config.permit) {
    resolver.reject(not_allowed(name));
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
  if (!taken) resolver.reject("Command " + name + " not found");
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
  if (spec_.transparent) setBackgroundColor(Qt::transparent);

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
  bool allowed = spec_.on_navigation(url_text(url));
  refused_ = allowed ? QUrl() : url;
  return allowed;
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
  std::string key = url.path(QUrl::FullyEncoded).toStdString();
  if (key.empty() || key == "/") key = "/index.html";
  auto bytes = origin_.asset(key);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  std::string type = content_type_for(key);
  std::string body = is_html_key(key) ? with_policy_meta(*bytes, origin_.html_policy) : std::move(*bytes);
  if (type.starts_with("text/") || type == "application/json") type += ";charset=utf-8";
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(type), buffer);
}

}  // namespace kilu::shell
