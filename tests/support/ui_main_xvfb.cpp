// main() of UI tests that need a real X display: a private Xvfb, the xcb
// platform, then a QApplication before GoogleTest runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "support/xvfb_display.h"

int main(int argc, char** argv) {
    std::unique_ptr<testsupport::XvfbDisplay> display;
    try {
        display = std::make_unique<testsupport::XvfbDisplay>();
    } catch (const std::exception& e) {
        std::cerr << "no X display for the test: " << e.what() << "\n";
        return 1;
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
