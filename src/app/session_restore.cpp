#include <QPointer>

#include "app/main_app_window.h"
#include "windows/restore_session_dialog.h"
#include "storage/session_state_manager.h"

void MainAppWindow::prompt_to_restore_sessions() {
    if (!stores_.session_state_manager) return;
    std::vector<ConnectionDetails> records = stores_.session_state_manager->load_sessions();
    if (records.empty()) return;
    // The dialog does not hold up start-up: it stays open while the rest runs.
    QPointer<MainAppWindow> self(this);
    new RestoreSessionDialog(this, std::move(records),
                             [self](const std::vector<ConnectionDetails>& chosen) {
                                 if (!self) return;
                                 // A run that is killed later then offers nothing next time.
                                 self->stores_.session_state_manager->clear_sessions();
                                 self->add_sessions(chosen);
                             });
}
