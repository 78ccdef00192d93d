/*
 * Starts the host process: sets web-engine and Qt attributes, starts file logging, lets one
 * instance run per user, builds the shell Application with its plug-ins and main window, then runs
 * the event loop with setup_app as the ready callback. Teardown keeps a fixed order: the
 * Application goes first while QApplication still lives, then the single-instance lock is
 * released, then a requested restart is launched, then logging stops. run ends the process with
 * _Exit once the loop is over.
 */
#include "app/run.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "app/cleanup.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/setup.h"
#include "app/tray.h"
#include "shell/application.h"
#include "shell/asset_server.h"
#include "shell/core_plugins.h"
#include "shell/engine_flags.h"
#include "shell/extra_root.h"
#include "shell/plugins/autostart_plugin.h"
#include "shell/plugins/dialog_plugin.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/process_plugin.h"
#include "shell/plugins/shell_plugin.h"
#include "shell/plugins/store_plugin.h"
#include "shell/updater/updater_plugin.h"
#include "service/build_settings.h"
#include "shell/single_instance.h"
#include "support/log.h"
#include "support/paths.h"

namespace quorvane::app {
namespace {

const auto& logger() {
  static auto l = log::module("run");
  return l;
}

void init_logging() {
  auto dir = paths::app_log_dir();
  log::Config config;
  if (dir) config.directory = *dir;
  // A missing log directory becomes the same Status as a failed init, so both end in one stderr
  // message, and the program goes on without a log file.
  auto started = dir ? log::init(config) : Status(Error{dir.error()});
  if (!started) std::fprintf(stderr, "logging to file is unavailable: %s\n", started.error().c_str());
}

// Where the single-instance lock and socket live: per user, never shared between users.
QString instance_dir() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  return runtime;
}

QString webview_profile_dir() {
  auto data = paths::app_data_dir();
  // Empty when the data directory cannot be resolved.
  return data ? QString::fromStdString((*data / "webview").string()) : QString();
}

int run_app(int argc, char** argv) {
  shell::keep_hidden_page_timers();
  shell::match_scene_graph_to_engine();
  shell::register_app_scheme();
  // Qt honours this attribute only if it is set before the QApplication below is constructed.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt_app(argc, argv);
  QCoreApplication::setApplicationName(QString::fromLatin1(kProductName));
  QCoreApplication::setOrganizationDomain(QStringLiteral("quorvane.com"));
  const QStringList args = QCoreApplication::arguments();

  // Plug-ins in their fixed order: log, single instance, opener, dialog, shell, store, autostart,
  // updater, process. The single-instance guard ends a second launch before any set-up of its own.
  init_logging();
  shell::SingleInstance guard(QString::fromLatin1(kIdentifier), instance_dir());
  // A later launch hands its arguments and working directory to the running instance and exits
  // with 0; only the first instance goes on.
  if (!guard.acquire_or_forward(args, QDir::currentPath())) {
    log::shutdown();
    return 0;
  }

  // Read while the web engine starts on this thread; the setup waits for it.
  std::future<QImage> tray_image = std::async(std::launch::async, [] { return read_tray_image(); });

  AppContext context = build_context_on_large_stack(shell::embedded_assets());

  // `context` is declared first and `app` is reset explicitly further down, so the assets passed
  // in by reference outlive the Application.
  auto app = std::make_unique<shell::Application>(*context.assets, webview_profile_dir(), &dispatch_command);
  shell::Application& framework = *app;
  guard.set_handler([&framework](const QStringList& second_args, const QString& cwd) {
    handle_second_instance(framework, second_args, cwd);
  });
  framework.set_run_event_handler(&handle_run_event);
  framework.set_external_opener([](const QUrl& url) { shell::open_url_in_system(url); });
  if constexpr (!service::build::kReleaseBuild) {
    // The service stand-in's CA, for the page's own requests as the host's HTTP client trusts it.
    if (*service::build::kExtraCaFile) {
      // Only a non-empty path is read; a file that does not load is logged, and the page runs
      // without the extra root.
      auto root = shell::ExtraRoot::from_pem_file(QString::fromUtf8(service::build::kExtraCaFile));
      if (root) {
        framework.trust_extra_root(std::move(root).value());
      } else {
        logger()->error("[webview] extra CA not trusted: {}", root.error());
      }
    }
  }
  framework.add_plugin(std::make_shared<shell::OpenerPlugin>());
  framework.add_plugin(std::make_shared<shell::DialogPlugin>());
  framework.add_plugin(std::make_shared<shell::ShellPlugin>(context.plugins.value("shell", shell::Json::object())));
  framework.add_plugin(std::make_shared<shell::StorePlugin>());
  framework.add_plugin(std::make_shared<shell::AutostartPlugin>(
      context.product_name, QCoreApplication::applicationFilePath().toStdString(),
      std::vector<std::string>{"--minimized"}));
  // Both keys must be present with these types, or nlohmann's get throws before any window exists.
  const shell::Json& updater_config = context.plugins["updater"];
  auto updater = std::make_shared<shell::UpdaterPlugin>(
      shell::UpdaterConfig{updater_config["endpoints"].get<std::vector<std::string>>(),
                           updater_config["pubkey"].get<std::string>()},
      context.version_text, service::build::kExtraCaFile);
  // A non-owning pointer, published in host_state before the event loop starts.
  host_state().updater = updater.get();
  framework.add_plugin(updater);
  // Restart and exit go through the framework, so restart_requested() can be read once exec
  // returns.
  framework.add_plugin(std::make_shared<shell::ProcessPlugin>(
      [&framework] { framework.request_restart(); },
      [&framework](int code) { framework.request_exit(code); }));
  framework.add_plugin(std::make_shared<shell::WindowPlugin>(
      [&framework](std::string_view label) { return framework.window(label); }));
  framework.add_plugin(std::make_shared<shell::AppPlugin>(
      shell::AppIdentity{context.product_name, context.identifier, context.version_text}));

  framework.create_window(context.main_window);
  // get() blocks until the worker thread has finished reading the image.
  int code = framework.exec(
      [&args, &tray_image](shell::Application& a) { return setup_app(a, args, tray_image.get()); });

  const bool restart = framework.restart_requested();
  // The Application, with its windows and plug-ins, is destroyed while QApplication still exists
  // and before the lock is released.
  app.reset();
  // Released before the relaunch below, so the new process takes the lock instead of forwarding to
  // this one.
  guard.release();
  if (restart) {
    // Drops the program path and passes every other argument, such as --minimized, to the new
    // process.
    QStringList rest = args.mid(1);
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), rest)) {
      logger()->error("[restart] could not start the application again");
    }
  }
  log::shutdown();
  return code;
}

}  // namespace

// Detached tasks (a start-up probe, a slow request) may still run: end without static
// destructors, which would pull shared libraries from under them.
void run(int argc, char** argv) {
  const int code = run_app(argc, argv);
  // _Exit skips stdio flushing, so buffered output is written out here first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quorvane::app
