#include "app/main_app_window.h"

MainAppWindow::MainAppWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Multi-Protocol Remote Control Center"));
    resize(1400, 900);
}

MainAppWindow::~MainAppWindow() = default;
