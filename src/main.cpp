#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/main_app_window.h"
#include "common/allocator.h"
#include "common/availability.h"
#include "storage/crypto_manager.h"
#include "windows/error_log_report.h"

#ifdef _WIN32
#include <windows.h>
// System DPI aware, through shcore when the system has it; silently skipped otherwise.
static void make_dpi_aware() {
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using Fn = HRESULT(WINAPI*)(int);
        if (auto fn = reinterpret_cast<Fn>(GetProcAddress(shcore, "SetProcessDpiAwareness"))) fn(1);
    }
}
#else
static void make_dpi_aware() {}
#endif

int main(int argc, char** argv) {
    keep_large_buffers_returnable();
    make_dpi_aware();
    QApplication app(argc, argv);
    // Only the main window's own close ends the run, not the last dialog closing.
    app.setQuitOnLastWindowClosed(false);
    detect_availability();
    CRYPTOGRAPHY_AVAILABLE = CRYPTOGRAPHY_AVAILABLE && probe_cryptography();
    PDF_AVAILABLE = PDF_AVAILABLE && probe_pdf_writer();

    auto* window = new MainAppWindow();
    QObject::connect(window, &QObject::destroyed, &app, &QApplication::quit);
    if (!window->refused()) {
        window->hide();
        window->showMaximized();
        if (!(window->windowState() & Qt::WindowMaximized))
            window->setWindowState(window->windowState() | Qt::WindowMaximized);
    }
    const int rc = app.exec();
    // Workers never keep the process alive, and nothing may run into objects
    // that are gone: end here without joining them.
    std::fflush(stdout);
    std::cout.flush();
    std::_Exit(rc);
}
