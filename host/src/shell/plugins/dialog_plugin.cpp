/*
 * Turns the dialog plug-in's commands into Qt message boxes and file dialogs and sends back the
 * user's answer. handle parses the JSON arguments into a MessageRequest or FileDialogRequest and
 * answers a parse error at once. Otherwise it hands the request to the presenter together with a
 * callback that wraps the responder and shapes the answer. QtDialogPresenter opens each dialog
 * without blocking through open(), lets it delete itself on close, and calls the callback from its
 * finished signal, so the responder runs after the user closes the dialog. A different presenter
 * can be injected through the second constructor in place of the Qt one.
 */
#include "shell/plugins/dialog_plugin.h"

#include <fmt/format.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <utility>

#include "shell/plugins/plugin_args.h"

namespace quorvane::shell {
namespace {

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

// An absent kind means info; any string other than the three names is an error naming the command
// and the value.
Result<MessageKind> parse_kind(const std::optional<std::string>& kind, std::string_view command) {
  if (!kind || *kind == "info") return MessageKind::kInfo;
  if (*kind == "warning") return MessageKind::kWarning;
  if (*kind == "error") return MessageKind::kError;
  return Error{fmt::format(
      "invalid args `kind` for command `{}`: unknown variant `{}`, expected one of `info`, "
      "`warning`, `error`",
      command, *kind)};
}

// Only message is required; each absent optional field becomes empty text or info, and the first
// field that fails ends the parse with its error.
Result<MessageRequest> read_message_request(const Json& args, std::string_view command) {
  MessageRequest request;
  auto message = read_arg<std::string>(args, "message", command);
  if (!message) return Error{message.error()};
  request.message = *message;

  auto title = read_optional_arg<std::string>(args, "title", command);
  if (!title) return Error{title.error()};
  request.title = title->value_or("");
  auto kind_text = read_optional_arg<std::string>(args, "kind", command);
  if (!kind_text) return Error{kind_text.error()};
  auto kind = parse_kind(*kind_text, command);
  if (!kind) return Error{kind.error()};
  request.kind = *kind;
  auto ok_label = read_optional_arg<std::string>(args, "okLabel", command);
  if (!ok_label) return Error{ok_label.error()};
  request.ok_label = ok_label->value_or("");
  auto cancel_label = read_optional_arg<std::string>(args, "cancelLabel", command);
  if (!cancel_label) return Error{cancel_label.error()};
  request.cancel_label = cancel_label->value_or("");
  return request;
}

// An absent filters argument gives an empty list. Any malformed entry, such as a non-object or an
// item without extensions, yields the same general error instead of the per-field message from
// read_arg.
Result<std::vector<FileFilter>> read_filters(const Json& args, std::string_view command) {
  auto raw = read_optional_arg<Json>(args, "filters", command);
  if (!raw) return Error{raw.error()};
  std::vector<FileFilter> filters;
  if (!raw->has_value()) return filters;
  const Error invalid{fmt::format(
      "invalid args `filters` for command `{}`: expected a sequence of {{name, extensions}}",
      command)};
  if (!(*raw)->is_array()) return invalid;
  for (const Json& item : **raw) {
    if (!item.is_object()) return invalid;
    auto name = read_arg<std::string>(item, "name", command);
    auto extensions = read_arg<std::vector<std::string>>(item, "extensions", command);
    if (!name || !extensions) return invalid;
    filters.push_back(FileFilter{*name, *extensions});
  }
  return filters;
}

Result<FileDialogRequest> read_file_request(const Json& args, std::string_view command) {
  FileDialogRequest request;
  auto title = read_optional_arg<std::string>(args, "title", command);
  if (!title) return Error{title.error()};
  request.title = title->value_or("");
  auto default_path = read_optional_arg<std::string>(args, "defaultPath", command);
  if (!default_path) return Error{default_path.error()};
  request.default_path = default_path->value_or("");
  auto filters = read_filters(args, command);
  if (!filters) return Error{filters.error()};
  request.filters = std::move(filters).value();
  auto multiple = read_optional_arg<bool>(args, "multiple", command);
  if (!multiple) return Error{multiple.error()};
  request.multiple = multiple->value_or(false);
  auto directory = read_optional_arg<bool>(args, "directory", command);
  if (!directory) return Error{directory.error()};
  request.directory = directory->value_or(false);
  return request;
}

// Null when no application window is active; the dialog then opens without a parent.
QWidget* dialog_parent() { return QApplication::activeWindow(); }

// Info falls through to the information icon after the switch.
QMessageBox::Icon icon_for(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return QMessageBox::Warning;
    case MessageKind::kError:
      return QMessageBox::Critical;
    case MessageKind::kInfo:
      break;
  }
  return QMessageBox::Information;
}

// `cancel` NoButton shows the accepting button only. Reports whether the accepting one was chosen;
// closing the box by Escape or the title bar counts as the other.
void show_box(const MessageRequest& request, QMessageBox::StandardButton ok,
              QMessageBox::StandardButton cancel, std::function<void(bool)> done) {
  // WA_DeleteOnClose hands the box to Qt, which frees it after it closes, so no one here keeps the
  // pointer.
  auto* box = new QMessageBox(dialog_parent());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(request.title.empty() ? QGuiApplication::applicationDisplayName()
                                            : qt_text(request.title));
  box->setText(qt_text(request.message));
  box->setIcon(icon_for(request.kind));
  QPushButton* accept = box->addButton(ok);
  if (!request.ok_label.empty()) accept->setText(qt_text(request.ok_label));
  box->setDefaultButton(accept);
  // With no cancel button, Escape presses the accept button; message ignores the result either
  // way.
  if (cancel != QMessageBox::NoButton) {
    QPushButton* reject = box->addButton(cancel);
    if (!request.cancel_label.empty()) reject->setText(qt_text(request.cancel_label));
    box->setEscapeButton(reject);
  } else {
    box->setEscapeButton(accept);
  }
  // The box is the connection's context, so the slot goes away with the box; the accepted flag
  // comes from comparing the clicked button's pointer with the accept button.
  QObject::connect(box, &QMessageBox::finished, box, [box, accept, done = std::move(done)](int) {
    done(box->clickedButton() == accept);
  });
  box->open();
}

QStringList name_filters(const std::vector<FileFilter>& filters) {
  QStringList out;
  for (const FileFilter& filter : filters) {
    QStringList patterns;
    for (const std::string& extension : filter.extensions) {
      // An entry {"Images", ["png", "jpg"]} becomes "Images (*.png *.jpg)"; "*" stands for all
      // files, and an empty name repeats the patterns, as in "*.png (*.png)".
      patterns << (extension == "*" ? QStringLiteral("*")
                                    : QStringLiteral("*.") + qt_text(extension));
    }
    QString name = filter.name.empty() ? patterns.join(' ') : qt_text(filter.name);
    out << QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
  }
  return out;
}

void show_file_dialog(const FileDialogRequest& request, bool save, DialogPresenter::Chosen done) {
  auto* dialog = new QFileDialog(dialog_parent(), qt_text(request.title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Save always uses AnyFile so that a new name can be typed; for open, directory takes precedence
  // over multiple.
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  if (save) {
    dialog->setFileMode(QFileDialog::AnyFile);
  } else if (request.directory) {
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!request.filters.empty()) dialog->setNameFilters(name_filters(request.filters));
  // A path naming an existing folder starts there. Any other path, existing or not, starts in its
  // parent folder with the last component preselected, so /tmp/out.txt opens /tmp with out.txt
  // filled in.
  if (!request.default_path.empty()) {
    QFileInfo start(qt_text(request.default_path));
    if (start.isDir()) {
      dialog->setDirectory(start.absoluteFilePath());
    } else {
      dialog->setDirectory(start.absolutePath());
      dialog->selectFile(start.fileName());
    }
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, done = std::move(done)](int result) {
                     // Any result other than Accepted, closing the window included, reports
                     // nullopt.
                     if (result != QDialog::Accepted) return done(std::nullopt);
                     std::vector<std::string> paths;
                     for (const QString& file : dialog->selectedFiles()) {
                       paths.push_back(file.toStdString());
                     }
                     done(std::move(paths));
                   });
  dialog->open();
}

}  // namespace

// Only an OK button is shown, and the accepted flag is dropped because message answers nothing.
void QtDialogPresenter::message(const MessageRequest& request, std::function<void()> done) {
  show_box(request, QMessageBox::Ok, QMessageBox::NoButton,
           [done = std::move(done)](bool) { done(); });
}

void QtDialogPresenter::ask(const MessageRequest& request, Answer done) {
  show_box(request, QMessageBox::Yes, QMessageBox::No, std::move(done));
}

void QtDialogPresenter::confirm(const MessageRequest& request, Answer done) {
  show_box(request, QMessageBox::Ok, QMessageBox::Cancel, std::move(done));
}

void QtDialogPresenter::open_files(const FileDialogRequest& request, Chosen done) {
  show_file_dialog(request, /*save=*/false, std::move(done));
}

void QtDialogPresenter::save_file(const FileDialogRequest& request, Chosen done) {
  show_file_dialog(request, /*save=*/true, std::move(done));
}

DialogPlugin::DialogPlugin() : DialogPlugin(std::make_unique<QtDialogPresenter>()) {}

DialogPlugin::DialogPlugin(std::unique_ptr<DialogPresenter> presenter)
    : presenter_(std::move(presenter)) {}

bool DialogPlugin::handle(std::string_view command, const Json& args, const Caller& /*caller*/,
                          Responder respond) {
  // A parse error is answered at once and the command still counts as handled, so the bridge does
  // not report it as unknown.
  if (command == "message" || command == "ask" || command == "confirm") {
    auto request = read_message_request(args, command);
    if (!request) {
      respond(Error{request.error()});
    } else if (command == "message") {
      presenter_->message(*request, [respond = std::move(respond)] { respond(Json(nullptr)); });
    } else {
      auto answer = [respond = std::move(respond)](bool accepted) { respond(Json(accepted)); };
      if (command == "ask") {
        presenter_->ask(*request, std::move(answer));
      } else {
        presenter_->confirm(*request, std::move(answer));
      }
    }
    return true;
  }
  if (command == "open" || command == "save") {
    auto request = read_file_request(args, command);
    if (!request) {
      respond(Error{request.error()});
      return true;
    }
    // Only open with multiple answers an array; save, and open without multiple, take the first
    // path. A cancel and an empty selection both answer null.
    bool as_array = command == "open" && request->multiple;
    DialogPresenter::Chosen chosen = [respond = std::move(respond),
                                      as_array](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return respond(Json(nullptr));
      if (as_array) return respond(Json(*paths));
      respond(Json(paths->front()));
    };
    if (command == "open") {
      presenter_->open_files(*request, std::move(chosen));
    } else {
      presenter_->save_file(*request, std::move(chosen));
    }
    return true;
  }
  // An unknown command returns false without calling respond.
  return false;
}

}  // namespace quorvane::shell
