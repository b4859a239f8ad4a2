#pragma once
// The main window as the diagnostic windows see it, through its diagnostics
// controller. Once the controller is gone it gives nothing and shows nothing.
#include <QPointer>

#include "windows/diagnostics_host.h"

class DiagnosticsController;

class WindowDiagnosticsHost : public DiagnosticsHost {
  public:
    explicit WindowDiagnosticsHost(DiagnosticsController* controller);

    std::vector<ConnectedServer> connected_ssh_servers() const override;
    std::shared_ptr<SshConnection> ssh_connection(int session_id) const override;
    BusyToken begin_busy(const QString& text) override;

  private:
    QPointer<DiagnosticsController> controller_;
};
