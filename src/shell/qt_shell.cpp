// The shell's application, handles and builder over Qt Widgets and Qt WebEngine.
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/app_paths.h"
#include "shell/page_ipc.h"
#include "shell/qt_window.h"
#include "shell/sentences.h"
#include "shell/shell_internal.h"

namespace kilu::shell {
namespace {

const Error kWindowGone("window not available");
const Error kNotMainThread("window operations run on the main thread");

std::vector<std::string> process_arguments() {
  // The process's own argument list, NUL-separated: "a\0b\0" gives "a" and "b", and the final NUL
  // starts no empty argument.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  // An unreadable or empty file still yields one argument, a fixed program name, so argc is at
  // least 1 for QApplication.
  if (args.empty()) args.emplace_back("kilu-vazaz");
  return args;
}

// One of a window's state without waiting for the main thread: read from the widget there, else
// the state the main thread kept as the window changed.
template <class T>
Result<T> read_window(const std::shared_ptr<WindowCore>& core, T (*live)(WebWindow&),
                      T KeptWindowState::*kept) {
  if (!core || !core->alive()) return kWindowGone;
  auto app = core->app.lock();
  if (!app) return kWindowGone;
  // Off the main thread the widget may not be touched, so the copy the main thread kept is
  // returned, which can lag a change still in flight.
  if (!app->on_main_thread()) return core->kept_state().*kept;
  WebWindow* widget = core->widget.data();
  if (widget == nullptr) return kWindowGone;
  return live(*widget);
}

// Runs `action` on the main thread: at once there (its status is the answer), else queued.
Status act_on_main(const std::shared_ptr<WindowCore>& core, std::function<Status(WebWindow&)> action) {
  if (!core || !core->alive()) return kWindowGone;
  auto app = core->app.lock();
  if (!app) return kWindowGone;
  if (app->on_main_thread()) {
    WebWindow* widget = core->widget.data();
    if (widget == nullptr) return kWindowGone;
    return action(*widget);
  }
  // The task captures the core, keeping it alive until it runs, and looks the widget up again then
  // since the window may have closed; the action's status is dropped, so a queued call answers ok
  // as soon as it is posted.
  bool queued = app->post([core, action] {
    if (WebWindow* widget = core->widget.data()) (void)action(*widget);
  });
  return queued ? ok_status() : Status(kWindowGone);
}

}  // namespace

// ---- AppCore -------------------------------------------------------------------------------------

bool AppCore::post(std::function<void()> task) {
  // Posting under the mutex means that once set_dispatcher(nullptr) returns in teardown, post only
  // answers false.
  std::lock_guard lock(mutex_);
  if (dispatcher_ == nullptr) return false;
  // The functor runs in the dispatcher's thread, the main thread that created it in App::run,
  // after the current event finishes.
  QMetaObject::invokeMethod(
      dispatcher_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
  return true;
}

bool AppCore::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  return post(std::move(task));
}

void AppCore::set_dispatcher(QObject* dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = dispatcher;
}

std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

bool AppCore::add_window(const std::shared_ptr<WindowCore>& window) {
  std::lock_guard lock(mutex_);
  // emplace keeps the first window of a label; false tells the caller the label is taken.
  return windows_.emplace(window->label, window).second;
}

void AppCore::remove_window(const WindowCore* window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window->label);
  // Erases only when the entry is this very core, so a later window that took the same label stays
  // registered.
  if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
}

std::vector<std::shared_ptr<WindowCore>> AppCore::windows_snapshot() {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock lets callers act on the windows without holding the mutex.
  std::vector<std::shared_ptr<WindowCore>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

CallCore::~CallCore() {
  // A call dropped without an answer still rejects, so the page's promise settles instead of
  // staying pending.
  if (!answered()) answer(false, Json(sentences::command_not_answered(command_)));
}

void CallCore::answer(bool ok, const Json& value) {
  // exchange lets only the first answer through, from whichever thread gets there first.
  if (answered_.exchange(true)) return;
  auto app = app_.lock();
  if (!app) return;
  // The value is serialised on the calling thread; only the text crosses to the main thread, where
  // the reply signal reaches the page's pending promise with the same id.
  QString text = QString::fromStdString(dump_json(value));
  app->run_on_main([window = window_, id = id_, ok, text] {
    auto core = window.lock();
    // The window may have closed while the reply was queued; the answer is then dropped.
    if (!core) return;
    if (WebWindow* widget = core->widget.data()) emit widget->web_page()->bridge()->reply(id, ok, text);
  });
}

// ---- Resolver ------------------------------------------------------------------------------------

void Resolver::resolve(const Json& value) const {
  if (core_) core_->answer(true, value);
}
void Resolver::reject_value(const Json& value) const {
  if (core_) core_->answer(false, value);
}
bool Resolver::answered() const {
  return core_ && core_->answered();
}

// ---- WindowHandle --------------------------------------------------------------------------------

const std::string& WindowHandle::label() const {
  // A static empty string keeps the returned reference valid for a handle without a core.
  static const std::string kNone;
  return core_ ? core_->label : kNone;
}

bool WindowHandle::alive() const {
  return core_ && core_->alive();
}

Result<std::string> WindowHandle::url() const {
  if (!alive()) return kWindowGone;
  std::string url = core_->url();
  if (url.empty()) return Error("no page loaded");
  return url;
}

Result<bool> WindowHandle::is_maximized() const {
  return read_window<bool>(
      core_, +[](WebWindow& w) { return w.isMaximized(); }, &KeptWindowState::maximized);
}
Result<bool> WindowHandle::is_minimized() const {
  return read_window<bool>(
      core_, +[](WebWindow& w) { return w.isMinimized(); }, &KeptWindowState::minimized);
}
Result<bool> WindowHandle::is_fullscreen() const {
  return read_window<bool>(
      core_, +[](WebWindow& w) { return w.isFullScreen(); }, &KeptWindowState::fullscreen);
}
Result<bool> WindowHandle::is_focused() const {
  return read_window<bool>(
      core_, +[](WebWindow& w) { return w.isActiveWindow(); }, &KeptWindowState::focused);
}

std::optional<std::uint64_t> WindowHandle::native_handle() const {
  auto id = read_window<std::uint64_t>(
      core_, +[](WebWindow& w) { return static_cast<std::uint64_t>(w.winId()); },
      &KeptWindowState::native_id);
  // An id of 0 means no native window exists and is reported as nothing.
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

Status WindowHandle::minimize() const {
  return act_on_main(core_, [](WebWindow& w) {
    w.showMinimized();
    return ok_status();
  });
}
Status WindowHandle::maximize() const {
  return act_on_main(core_, [](WebWindow& w) {
    w.showMaximized();
    return ok_status();
  });
}
Status WindowHandle::unmaximize() const {
  return act_on_main(core_, [](WebWindow& w) {
    w.showNormal();
    return ok_status();
  });
}
Status WindowHandle::close() const {
  return act_on_main(core_, [](WebWindow& w) {
    w.close();
    return ok_status();
  });
}
Status WindowHandle::show() const {
  return act_on_main(core_, [](WebWindow& w) {
    // A minimized window is restored to its normal state before being shown.
    if (w.isMinimized()) w.showNormal();
    w.show();
    return ok_status();
  });
}
Status WindowHandle::set_focus() const {
  return act_on_main(core_, [](WebWindow& w) {
    w.raise();
    w.activateWindow();
    return ok_status();
  });
}
Status WindowHandle::start_dragging() const {
  return act_on_main(core_, [](WebWindow& w) -> Status {
    QWindow* window = w.windowHandle();
    // windowHandle is null until the widget has a native window; startSystemMove returns false
    // when the platform offers no system move.
    if (window == nullptr || !window->startSystemMove()) return Error("the window manager refused the move");
    return ok_status();
  });
}
Status WindowHandle::navigate(const std::string& url) const {
  // Parsed strictly on the calling thread, so a malformed address fails at once even when the load
  // itself is queued.
  QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (!target.isValid()) return Error("invalid address");
  return act_on_main(core_, [target](WebWindow& w) {
    w.page()->load(target);
    return ok_status();
  });
}
Status WindowHandle::eval(const std::string& script) const {
  QString source = QString::fromStdString(script);
  return act_on_main(core_, [source](WebWindow& w) {
    w.page()->runJavaScript(source, QWebEngineScript::MainWorld);
    return ok_status();
  });
}

// ---- AppHandle -----------------------------------------------------------------------------------

const StateRegistry& AppHandle::states() const {
  return core_->states;
}
const Config& AppHandle::config() const {
  return core_->config;
}

void AppHandle::run_on_main(std::function<void()> task) const {
  core_->run_on_main(std::move(task));
}
bool AppHandle::on_main_thread() const {
  return core_->on_main_thread();
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  auto window = core_->find_window(label);
  // A window that is closing counts as absent even while it is still registered.
  if (!window || !window->alive()) return std::nullopt;
  return WindowHandle(window);
}

void AppHandle::on_window_event(const WindowHandle& window, WindowEventHandler handler) const {
  auto core = window.core();
  if (!core) return;
  // Handlers are only touched on the main thread; one added after the window died is dropped.
  core_->run_on_main([core, handler = std::move(handler)]() mutable {
    if (core->alive()) core->handlers.push_back(std::move(handler));
  });
}

Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
  return local_data_dir(core_->config.identifier, environment_lookup());
}

void AppHandle::exit(int code) const {
  // QCoreApplication::exit makes exec in App::run return this code, after which run tears
  // everything down.
  core_->run_on_main([code] { QCoreApplication::exit(code); });
}

Result<WindowHandle> AppHandle::build_window(WindowSpec spec) const {
  if (!core_->on_main_thread()) return kNotMainThread;
  // The label is checked before any profile is made; add_window checks again before the window
  // goes live.
  if (core_->find_window(spec.label)) return Error("a window labelled " + spec.label + " already exists");

  QWebEngineProfile* profile = nullptr;
  if (spec.data_dir.empty()) {
    // Windows without a data folder share one profile built without a storage name, which Qt
    // WebEngine keeps off the record.
    if (!core_->ephemeral_profile) core_->ephemeral_profile = std::make_unique<QWebEngineProfile>();
    profile = core_->ephemeral_profile.get();
  } else {
    auto& slot = core_->profiles[spec.data_dir];
    if (!slot) {
      // Each new folder is named by the map's size after insertion: the first folder gives
      // "kilu-1", the second "kilu-2".
      QString name = QStringLiteral("kilu-%1").arg(core_->profiles.size());
      slot = std::make_unique<QWebEngineProfile>(name);
      QString dir = QString::fromStdString(spec.data_dir.string());
      slot->setPersistentStoragePath(dir);
      slot->setCachePath(dir + QStringLiteral("/Cache"));
    }
    profile = slot.get();
  }
  // Installs the local scheme's handler once per profile, since a profile shared by several
  // windows comes back here for each of them.
  if (core_->scheme_handler &&
      profile->urlSchemeHandler(QByteArray::fromStdString(core_->config.local.scheme)) == nullptr) {
    profile->installUrlSchemeHandler(QByteArray::fromStdString(core_->config.local.scheme),
                                     core_->scheme_handler.get());
  }
  if (core_->frame_guard) profile->setUrlRequestInterceptor(core_->frame_guard.get());

  QWidget* owner = nullptr;
  if (spec.owner) {
    auto owner_core = spec.owner->core();
    owner = owner_core ? owner_core->widget.data() : nullptr;
    // An owner handle whose window is gone fails the build before anything is created.
    if (owner == nullptr) return Error("owner window not available");
  }

  auto window = std::make_shared<WindowCore>(spec.label, core_);
  window->token = new_ipc_token();
  QUrl start(QString::fromStdString(spec.url), QUrl::StrictMode);
  // Failing here discards only the core; no widget or page exists yet.
  if (!start.isValid()) return Error("invalid window address");

  auto* widget = new WebWindow(core_, window, owner);
  window->widget = widget;
  auto* page = new WebPage(profile, core_, window, spec, widget);
  widget->setPage(page);
  widget->setWindowTitle(QString::fromStdString(spec.title));
  if (spec.transparent) widget->setAttribute(Qt::WA_TranslucentBackground);
  if (!spec.decorations) widget->setWindowFlag(Qt::FramelessWindowHint, true);

  QSize size(spec.inner_size.width, spec.inner_size.height);
  if (spec.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // Example: an available area of 1920x1040 at (0,0) and a size of 800x600 place the window at
      // (560,220); a size larger than the area is first cut down to it.
      size = size.boundedTo(area.size());
      widget->resize(size);
      widget->move(area.x() + (area.width() - size.width()) / 2,
                   area.y() + (area.height() - size.height()) / 2);
    }
  }
  widget->resize(size);
  if (spec.min_inner_size) widget->setMinimumSize(spec.min_inner_size->width, spec.min_inner_size->height);
  if (!spec.resizable) widget->setFixedSize(size);
  // Frameless windows have no window-manager borders, so the widget itself provides resizing from
  // its edges.
  if (!spec.decorations && spec.resizable) widget->enable_edge_resize();

  if (!core_->add_window(window)) {
    // The core is marked gone before the widget is deleted so any handle or queued task reading it
    // sees the window as unavailable.
    window->mark_gone();
    delete widget;
    return Error("a window labelled " + spec.label + " already exists");
  }
  // Loading starts only after registration succeeded, so a rejected duplicate never loads its
  // page.
  page->load(start);
  widget->show();
  widget->keep_state();
  return WindowHandle(window);
}

// ---- App and Builder -----------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const {
  return AppHandle(core_);
}

int App::run() {
  auto core = core_;
  // The dispatcher lives on this thread's stack for the whole event loop; post queues work to it.
  QObject dispatcher;
  core->set_dispatcher(&dispatcher);
  // The zero-delay timer runs setup once the event loop is running, so setup can already queue
  // work and build windows; a failed setup prints its message and ends the loop with 101.
  QTimer::singleShot(0, &dispatcher, [core] {
    if (!core->setup) return;
    Status status = core->setup(AppHandle(core));
    if (!status) {
      std::fprintf(stderr, "%s: %s\n", sentences::kSetupFailed, status.message().c_str());
      QCoreApplication::exit(101);
    }
  });
  int code = core->qapp->exec();

  // Tear down on this thread, pages before their profiles and both before the application.
  for (const auto& window : core->windows_snapshot()) {
    // Handlers are cleared first so no window event handler runs while the widgets are destroyed.
    window->handlers.clear();
    delete window->widget.data();
  }
  // Objects scheduled with deleteLater are destroyed now, while their profiles still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // With the dispatcher cleared, post answers false from here on; processEvents then runs what was
  // queued before, while profiles and the application still exist.
  core->set_dispatcher(nullptr);
  QCoreApplication::processEvents();
  core->profiles.clear();
  core->ephemeral_profile.reset();
  core->scheme_handler.reset();
  core->frame_guard.reset();
  core->handler = nullptr;
  core->setup = nullptr;
  core->qapp.reset();
  return code;
}

Result<App> Builder::build(Config config) {
  static std::atomic<bool> built{false};
  // Only the first call in a process gets through, even when that call later fails.
  if (built.exchange(true)) return Error("the application was already built in this process");

  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  core->states = std::move(states_);
  core->handler = std::move(handler_);
  core->setup = std::move(setup_);
  core->args = args_ ? std::move(*args_) : process_arguments();
  // argv points into the strings held in core->args, so those strings must stay unchanged while
  // the QApplication lives; the trailing null is not counted in argc.
  for (auto& arg : core->args) core->argv.push_back(arg.data());
  core->argv.push_back(nullptr);
  core->argc = static_cast<int>(core->args.size());
  core->main_thread = std::this_thread::get_id();

  const LocalOrigin& local = core->config.local;
  QWebEngineUrlScheme scheme(QByteArray::fromStdString(local.scheme));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  // Qt WebEngine needs custom schemes registered, and the shared OpenGL contexts attribute set,
  // before the application object is created.
  QWebEngineUrlScheme::registerScheme(scheme);

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  core->qapp = std::make_unique<QApplication>(core->argc, core->argv.data());
  QCoreApplication::setApplicationName(QString::fromStdString(core->config.identifier));
  QGuiApplication::setApplicationDisplayName(QString::fromStdString(core->config.product_name));

  // Read now so a missing library fails the build rather than a later window.
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!library.open(QIODevice::ReadOnly)) return Error("the web channel library is missing");
  core->channel_library = QString::fromUtf8(library.readAll());
  core->scheme_handler = std::make_unique<SchemeHandler>(local);
  core->frame_guard = std::make_unique<LocalFrameGuard>(local);
  return App(std::move(core));
}

}  // namespace kilu::shell
