// The program's engine (Qt WebEngine) for the page tests: one window with one page, set up as the
// shell sets up its pages (full screen on request, no window without a gesture), and nothing
// else: the tests drive it over the DevTools endpoint given with --webEngineArgs
// --remote-debugging-port=N, route its requests and inject their scripts there.
#include <QApplication>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineProfile profile;  // off the record: every run starts with empty storage
  QWebEngineView view;
  auto* page = new QWebEnginePage(&profile, &view);
  view.setPage(page);
  page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, &view,
                   [&view](QWebEngineFullScreenRequest request) {
                     request.accept();
                     if (request.toggleOn()) {
                       view.showFullScreen();
                     } else {
                       view.showNormal();
                     }
                   });
  view.resize(1240, 820);
  view.setUrl(QUrl(QStringLiteral("about:blank")));
  view.show();
  return app.exec();
}
