#pragma once
// The main window as the diagnostic windows see it: the connections of its
// connected SSH sessions and its loading overlay. Once the window is gone it
// gives nothing and shows nothing.
#include <QPointer>

#include "windows/diagnostics_host.h"

class MainAppWindow;

class WindowDiagnosticsHost : public DiagnosticsHost {
  public:
    explicit WindowDiagnosticsHost(MainAppWindow* window);

    std::vector<ConnectedServer> connected_ssh_servers() const override;
    std::shared_ptr<SshConnection> ssh_connection(int session_id) const override;
    void show_loading_overlay(const QString& message) override;
    void hide_loading_overlay() override;

  private:
    QPointer<MainAppWindow> window_;
};
