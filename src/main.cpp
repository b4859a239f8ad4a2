#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/command_line.h"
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

#if defined(TOVARIN_NO_CORE_DUMPS) && defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
// The process holds decrypted passwords: a crash writes no core file, and no
// other process of the same user may read its memory (ptrace, /proc/<pid>/mem).
static void keep_memory_private() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
#else
static void keep_memory_private() {}
#endif

int main(int argc, char** argv) {
    keep_memory_private();
    // Before QApplication: --help and --version work without a display.
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const CommandLineOutcome cli = parse_command_line(args);
    if (!cli.start_gui) {
        std::cout << cli.out << std::flush;
        std::cerr << cli.err << std::flush;
        return cli.exit_code;
    }
    tune_allocator();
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
