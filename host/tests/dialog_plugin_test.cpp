/*
 * Tests DialogPlugin's command handling against a recording presenter, then QtDialogPresenter
 * against real message boxes. DialogPluginTest gives the plugin a FakePresenter and keeps a
 * pointer to it. send passes a command to handle, whose callback appends to answers_, and the test
 * finishes the dialog later by calling the callback the fake stored. This shows the plugin answers
 * only after the presenter calls back, turns JSON arguments into request structs, and rejects bad
 * arguments before showing anything. The Qt tests use the offscreen platform, find the visible
 * QMessageBox, and close it by clicking a button or pressing Escape.
 */
#include "shell/plugins/dialog_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what would be shown and holds the user's answer until the test gives it.
class FakePresenter final : public DialogPresenter {
 public:
  void message(const MessageRequest& request, std::function<void()> done) override {
    shown.push_back({"message", request});
    // message has no answer of its own; wrapping done as a bool callback lets tests finish every
    // message dialog kind through answer_bool.
    answer_bool = [done](bool) { done(); };
  }
  void ask(const MessageRequest& request, Answer done) override {
    shown.push_back({"ask", request});
    // Each request replaces the stored callback, so only the latest dialog can be answered.
    answer_bool = std::move(done);
  }
  void confirm(const MessageRequest& request, Answer done) override {
    shown.push_back({"confirm", request});
    answer_bool = std::move(done);
  }
  void open_files(const FileDialogRequest& request, Chosen done) override {
    files.push_back({"open", request});
    answer_files = std::move(done);
  }
  void save_file(const FileDialogRequest& request, Chosen done) override {
    files.push_back({"save", request});
    answer_files = std::move(done);
  }

  // Every message request in arrival order, tagged with the method that received it.
  std::vector<std::pair<std::string, MessageRequest>> shown;
  // File dialog requests, tagged "open" or "save".
  std::vector<std::pair<std::string, FileDialogRequest>> files;
  Answer answer_bool;
  Chosen answer_files;
};

class DialogPluginTest : public ::testing::Test {
 protected:
  DialogPluginTest() {
    auto presenter = std::make_unique<FakePresenter>();
    // fake_ points into the presenter given to the plugin, and tests use it only while plugin_
    // exists.
    fake_ = presenter.get();
    plugin_ = std::make_unique<DialogPlugin>(std::move(presenter));
  }

  // Sends the command; answers land in answers_.
  void send(std::string_view command, const Json& args) {
    // handle returns false for a command the plugin doesn't know, so each command sent through
    // here must be one it handles.
    EXPECT_TRUE(plugin_->handle(command, args, Caller{"main", true},
                                [this](CommandOutcome outcome) { answers_.push_back(outcome); }));
  }

  FakePresenter* fake_ = nullptr;
  std::unique_ptr<DialogPlugin> plugin_;
  std::vector<CommandOutcome> answers_;
};

TEST_F(DialogPluginTest, MessageArgumentsReachThePresenter) {
  send("message", {{"message", "Kill switch failed"},
                   {"title", "Quorvane"},
                   {"kind", "error"},
                   {"okLabel", "Close"}});
  ASSERT_EQ(fake_->shown.size(), 1u);
  const auto& [kind_of_dialog, request] = fake_->shown.front();
  EXPECT_EQ(kind_of_dialog, "message");
  EXPECT_EQ(request.message, "Kill switch failed");
  EXPECT_EQ(request.title, "Quorvane");
  EXPECT_EQ(request.kind, MessageKind::kError);
  EXPECT_EQ(request.ok_label, "Close");

  // The plugin must not answer until the presenter's callback runs.
  EXPECT_TRUE(answers_.empty()) << "answered before the user closed the dialog";
  fake_->answer_bool(true);
  ASSERT_EQ(answers_.size(), 1u);
  // A closed message answers JSON null, whatever bool the callback is given.
  EXPECT_EQ(answers_.front().value(), nullptr);
}

// ask and confirm both answer the user's choice as a JSON bool. A null title is read as empty, and
// a missing kind as info.
TEST_F(DialogPluginTest, QuestionsAnswerTheUsersChoice) {
  struct Case {
    const char* command;
    bool choice;
  };
  for (const auto& [command, choice] :
       {Case{"ask", true}, Case{"ask", false}, Case{"confirm", true}, Case{"confirm", false}}) {
    // Cleared for each case so front() is this case's answer.
    answers_.clear();
    send(command, {{"message", "Buy a plan?"}, {"cancelLabel", "Later"}, {"title", nullptr}});
    EXPECT_EQ(fake_->shown.back().first, command);
    EXPECT_EQ(fake_->shown.back().second.cancel_label, "Later");
    EXPECT_EQ(fake_->shown.back().second.title, "");
    EXPECT_EQ(fake_->shown.back().second.kind, MessageKind::kInfo);
    ASSERT_TRUE(answers_.empty());
    fake_->answer_bool(choice);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_.front().value(), choice) << command;
  }
}

// Each bad argument is answered once, with an error naming the key and command or the unknown kind
// value, and nothing reaches the presenter. An unknown command such as "prompt" makes handle
// return false.
TEST_F(DialogPluginTest, BadArgumentsShowNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ask", Json::object(), "invalid args `message` for command `ask`"},
      {"message", {{"message", 3}}, "invalid args `message` for command `message`"},
      {"confirm", {{"message", "m"}, {"kind", "fatal"}}, "unknown variant `fatal`"},
      {"ask", {{"message", "m"}, {"title", false}}, "invalid args `title` for command `ask`"},
      {"ask", {{"message", "m"}, {"okLabel", 1}}, "invalid args `okLabel` for command `ask`"},
      {"open", {{"multiple", "yes"}}, "invalid args `multiple` for command `open`"},
      {"open", {{"filters", {{{"name", "Images"}}}}}, "invalid args `filters` for command `open`"},
      {"save", {{"filters", "png"}}, "invalid args `filters` for command `save`"},
  };
  for (const auto& [command, args, error] : cases) {
    answers_.clear();
    send(command, args);
    ASSERT_EQ(answers_.size(), 1u) << command << args;
    ASSERT_FALSE(answers_.front().ok()) << command << args;
    EXPECT_THAT(answers_.front().error(), HasSubstr(error)) << args;
  }
  EXPECT_TRUE(fake_->shown.empty());
  EXPECT_TRUE(fake_->files.empty());
  EXPECT_FALSE(plugin_->handle("prompt", Json::object(), Caller{}, [](CommandOutcome) {}));
}

// With multiple set, open answers an array of paths. With directory set, open answers the single
// path as a string. save answers one path, or null when the dialog is cancelled.
TEST_F(DialogPluginTest, FileDialogsAnswerPathsOrNull) {
  send("open", {{"title", "Pick"},
                {"defaultPath", "/home/u"},
                {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}},
                {"multiple", true}});
  ASSERT_EQ(fake_->files.size(), 1u);
  const FileDialogRequest& request = fake_->files.front().second;
  EXPECT_EQ(request.title, "Pick");
  EXPECT_EQ(request.default_path, "/home/u");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters.front().name, "Images");
  EXPECT_THAT(request.filters.front().extensions, ElementsAre("png", "jpg"));
  EXPECT_TRUE(request.multiple);
  // directory is false when the arguments leave it out.
  EXPECT_FALSE(request.directory);
  fake_->answer_files(std::vector<std::string>{"/home/u/a.png", "/home/u/b.jpg"});
  EXPECT_EQ(answers_.back().value(), Json({"/home/u/a.png", "/home/u/b.jpg"}));

  send("open", {{"directory", true}});
  EXPECT_TRUE(fake_->files.back().second.directory);
  fake_->answer_files(std::vector<std::string>{"/home/u"});
  EXPECT_EQ(answers_.back().value(), "/home/u");

  send("save", Json::object());
  EXPECT_EQ(fake_->files.back().first, "save");
  fake_->answer_files(std::nullopt);
  EXPECT_EQ(answers_.back().value(), nullptr);

  send("save", {{"defaultPath", "report.txt"}});
  fake_->answer_files(std::vector<std::string>{"/home/u/report.txt"});
  EXPECT_EQ(answers_.back().value(), "/home/u/report.txt");
  // Each send gets exactly one answer, four in all.
  EXPECT_EQ(answers_.size(), 4u);
}

// The real presenter, on the offscreen platform: what the user sees and which answer each way of
// closing the box gives.
class QtDialogPresenterTest : public ::testing::Test {
 protected:
  // This runs once for the suite. QT_QPA_PLATFORM is set only when empty, so a platform chosen
  // from outside still applies. argc and argv are static because QApplication requires them to
  // stay valid while it exists.
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "dialog_plugin_test";
    static char* argv[] = {name, nullptr};
    // Kept to the end of the process: destroying it among static objects crashes Qt.
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  // The first visible top-level QMessageBox, or null when none is showing.
  static QMessageBox* shown_box() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    }
    return nullptr;
  }

  static QStringList button_texts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* button : box->buttons()) texts << button->text();
    // The texts are sorted so the comparison doesn't depend on the order Qt lays the buttons out.
    texts.sort();
    return texts;
  }

  static void press_escape(QMessageBox* box) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers the key at once, so the answer is in place when this returns.
    QApplication::sendEvent(box, &press);
  }

  QtDialogPresenter presenter_;
};

// Buy, the OK label, answers true; Later, the cancel label, answers false; Escape also answers
// false. The text, title, warning icon and both labels must show before any answer.
TEST_F(QtDialogPresenterTest, AskShowsTheRequestAndAnswersByButton) {
  const MessageRequest request{"Buy a plan?", "Quorvane", MessageKind::kWarning, "Buy", "Later"};
  struct Case {
    const char* click;  // nullptr: Escape
    bool answer;
  };
  for (const auto& [click, expected] :
       {Case{"Buy", true}, Case{"Later", false}, Case{nullptr, false}}) {
    std::optional<bool> answer;
    // The callback captures a local by reference, so it has to run within this iteration.
    presenter_.ask(request, [&](bool accepted) { answer = accepted; });
    QMessageBox* box = shown_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Buy a plan?");
    EXPECT_EQ(box->windowTitle(), "Quorvane");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(button_texts(box), QStringList({"Buy", "Later"}));
    EXPECT_FALSE(answer.has_value()) << "answered before the user chose";

    if (click == nullptr) {
      press_escape(box);
    } else {
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == click) button->click();
      }
    }
    ASSERT_TRUE(answer.has_value()) << (click ? click : "Escape");
    EXPECT_EQ(*answer, expected) << (click ? click : "Escape");
    // Deferred deletions are flushed so the closed box is gone before the check and the next case.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(shown_box(), nullptr);
  }
}

// A message with empty labels still shows exactly one button, the error kind shows the Critical
// icon, and Escape counts as closing the box.
TEST_F(QtDialogPresenterTest, MessageHasOneButtonAndEscapeClosesIt) {
  bool closed = false;
  presenter_.message(MessageRequest{"Failed", "", MessageKind::kError, "", ""},
                     [&] { closed = true; });
  QMessageBox* box = shown_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->buttons().size(), 1);
  press_escape(box);
  EXPECT_TRUE(closed);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(shown_box(), nullptr);
}

}  // namespace
}  // namespace quorvane::shell
