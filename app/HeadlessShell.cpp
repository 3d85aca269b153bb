/*
 * Runs one HeadlessSession on the shell's own queue and streams, flushing the results before
 * handing back its exit status; alerts become text on the error stream.
 */
#include "app/HeadlessShell.h"

#include "app/HeadlessSession.h"

namespace kova {

AlertResponse HeadlessShell::PrintedAlerts::runModalInFront(const AlertSpec& alert) {
    err_ << alert.title << "\n" << alert.text << "\n";
    return {};
}

int HeadlessShell::run(AppDelegate& app, const HeadlessOptions& options, const ShellServices&) {
    HeadlessSession session(app, queue_, out_, err_);
    const int status = session.run(options);
    out_.flush();
    return status;
}

}  // namespace kova
