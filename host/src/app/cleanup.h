#pragma once

#include <QString>
#include <QStringList>

#include "shell/application.h"
#include "tunnel/killswitch.h"
#include "tunnel/places.h"

namespace quorvane::app {

// Exit clean-up, run under CLEANUP: the kill switch (while the flag is set or the anchor file
// exists; flag and file go only once pfctl flushed, so the flag keeps telling the truth), the
// system proxy (the active service's always, ours on each other service the record names; the
// record removed once all are off), the core. Each failure is logged and
// the next step still runs. One quit runs this two or three times (the quit itself, then the run
// events exit requested and exit): once one run has asked pfctl, the later ones leave pfctl alone
// unless an enable came since, so a hung pfctl holds a quit up once, not three times. The proxy
// and core steps run every time; each is safe to repeat. Any thread.
void cleanup_before_exit(tunnel::KillSwitch& kill_switch = tunnel::kill_switch(),
                         const tunnel::Places& places = tunnel::app_places());

// The same steps before an update install. The process goes on when the install fails, so this
// run does not count as the exit's: a later quit still asks pfctl. Any thread.
void cleanup_before_update_install(tunnel::KillSwitch& kill_switch = tunnel::kill_switch(),
                                   const tunnel::Places& places = tunnel::app_places());

// Start-up clean-up of what an earlier run left behind: our own system proxy (on, loopback, at a
// port of the stored configuration's local inbounds or 10808, or at a port the proxy record
// names), orphaned cores of this installation, the pf anchor (always flushed; its file and the
// flag go only once pfctl flushed). Failures are logged; nothing is reported. A refused flush is
// logged only while rules of ours may be loaded: without administrator rights pfctl refuses at
// every launch, also when there is nothing to flush.
void cleanup_stale_residue(const tunnel::Places& places = tunnel::app_places(),
                           tunnel::KillSwitch& kill_switch = tunnel::kill_switch());

// The start-up clean-up on the blocking pool, so the window's first page need not wait for its
// child processes. Until it has finished, every tunnel command and the exit clean-up wait for it
// (wait_for_stale_residue_cleanup): it must never end a core or undo a proxy this run has just
// set up. Call once, before the first command can arrive.
void start_stale_residue_cleanup(const tunnel::Places& places = tunnel::app_places(),
                                 tunnel::KillSwitch& kill_switch = tunnel::kill_switch());

// Returns once no start-up clean-up is running (at once when none was started). Any thread.
void wait_for_stale_residue_cleanup();

// The `quit_app` command body: the exit clean-up, then an exit request with code 0.
void quit_app(shell::Application& app);

// A later launch of the program: "--quit" anywhere in its arguments ends this instance,
// anything else brings the main window forward. The working directory is not used.
void handle_second_instance(shell::Application& app, const QStringList& args, const QString& cwd);

// The run-event callback: the exit clean-up on exit requested and on exit; never cancels.
void handle_run_event(shell::Application& app, shell::RunEvent event);

}  // namespace quorvane::app
