#include <QApplication>

#include "app/main_app_window.h"
#include "common/availability.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    detect_availability();
    auto* window = new MainAppWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->hide();
    window->showMaximized();
    return app.exec();
}
