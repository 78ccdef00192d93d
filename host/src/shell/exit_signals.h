#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quorvane::shell {

// Turns SIGTERM, SIGINT and SIGHUP (a kill, a logout or shutdown, Ctrl+C) into a call of
// `on_signal` on the event loop of the thread that created it, so such an ending goes through the
// normal exit request with its clean-up instead of stopping the process at once.
//
// The signal handler only writes the signal's number to a pipe, which a socket notifier reads on
// the loop. `on_signal` runs for the first signal only: later ones are read and dropped, so a
// second signal while the exit runs cannot end the process half-way. While the loop is busy (a
// clean-up runs on it) signals wait in the pipe. The handlers are installed by the constructor and
// the previous dispositions restored by the destructor. One instance at a time per process.
class ExitSignals final : public QObject {
  Q_OBJECT

 public:
  explicit ExitSignals(std::function<void(int signal)> on_signal, QObject* parent = nullptr);
  ~ExitSignals() override;
  Q_DISABLE_COPY_MOVE(ExitSignals)

  // False when the pipe or a handler could not be set up (logged); signals then keep their
  // default effect.
  bool active() const { return notifier_ != nullptr; }

 private:
  void read_signals();

  std::function<void(int)> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
  bool delivered_ = false;
};

}  // namespace quorvane::shell
