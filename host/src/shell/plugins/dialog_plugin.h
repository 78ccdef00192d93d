#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace quorvane::shell {

enum class MessageKind { kInfo, kWarning, kError };

// A message, question (yes/no) or confirmation (ok/cancel). Empty labels take the platform's texts;
// an empty title takes the application's name.
struct MessageRequest {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label;
  std::string cancel_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "png"
};

struct FileDialogRequest {
  std::string title;
  std::string default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

// Shows the native dialogs. Each call returns at once and runs `done` on the main thread when the
// user has answered; no nested event loop runs inside the call.
class DialogPresenter {
 public:
  using Answer = std::function<void(bool accepted)>;
  using Chosen = std::function<void(std::optional<std::vector<std::string>> paths)>;

  virtual ~DialogPresenter() = default;
  virtual void message(const MessageRequest& request, std::function<void()> done) = 0;
  virtual void ask(const MessageRequest& request, Answer done) = 0;
  virtual void confirm(const MessageRequest& request, Answer done) = 0;
  // nullopt when cancelled.
  virtual void open_files(const FileDialogRequest& request, Chosen done) = 0;
  virtual void save_file(const FileDialogRequest& request, Chosen done) = 0;
};

// QMessageBox and QFileDialog, window-modal over the active window when there is one.
class QtDialogPresenter final : public DialogPresenter {
 public:
  void message(const MessageRequest& request, std::function<void()> done) override;
  void ask(const MessageRequest& request, Answer done) override;
  void confirm(const MessageRequest& request, Answer done) override;
  void open_files(const FileDialogRequest& request, Chosen done) override;
  void save_file(const FileDialogRequest& request, Chosen done) override;
};

// `message` answers null, `ask` and `confirm` a boolean, `open` a path, an array of paths (with
// `multiple`) or null, `save` a path or null. The answer comes when the user closes the dialog.
class DialogPlugin final : public Plugin {
 public:
  DialogPlugin();
  explicit DialogPlugin(std::unique_ptr<DialogPresenter> presenter);

  std::string_view name() const override { return "dialog"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  std::unique_ptr<DialogPresenter> presenter_;
};

}  // namespace quorvane::shell
