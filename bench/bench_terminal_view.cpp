// The terminal output area side by side: the plain-text widget the sessions
// used before and the TerminalView they use now. Bytes held per kept
// 80-column line, the cost of appending a 4 KiB chunk to a full buffer, and
// the cost of a resize with four full views. Prints figures; never fails.
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/terminal_view.h"

namespace {

constexpr int LINES = 20000;

size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Text as shells send it: log-like lines of varied words, numbers and ids,
// or (random_text) letters that do not compress at all.
bool random_text = false;

QString line(int i) {
    static const char* const words[] = {
        "sshd",    "session", "opened",  "closed",   "for",     "user",   "root",   "from",
        "port",    "kernel",  "eth0",    "link",     "up",      "down",   "GET",    "POST",
        "/api/v1", "status",  "200",     "404",      "error",   "warn",   "info",   "debug",
        "cache",   "miss",    "hit",     "took",     "ms",      "bytes",  "queue",  "worker",
        "started", "stopped", "timeout", "retrying", "connect", "reset",  "backup", "disk"};
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    const auto next = [&] {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return x;
    };
    QString s;
    if (random_text) {
        while (s.size() < 80) s += QLatin1Char(static_cast<char>(33 + next() % 94));
        return s + QLatin1Char('\n');
    }
    s = QStringLiteral("2026-12-21 %1:%2:%3.%4 host%5 ")
            .arg(next() % 24, 2, 10, QLatin1Char('0'))
            .arg(next() % 60, 2, 10, QLatin1Char('0'))
            .arg(next() % 60, 2, 10, QLatin1Char('0'))
            .arg(next() % 1000, 3, 10, QLatin1Char('0'))
            .arg(next() % 16);
    while (s.size() < 80) {
        const uint64_t r = next();
        if (r % 5 == 0)
            s += QString::number(r % 100000) + QLatin1Char(' ');
        else if (r % 7 == 0)
            s += QString::number(r >> 32, 16) + QLatin1Char(' ');
        else
            s += QLatin1String(words[r % (sizeof words / sizeof *words)]) + QLatin1Char(' ');
    }
    s.truncate(80);
    return s + QLatin1Char('\n');
}

QString chunk_4k(int seed) {
    QString s;
    for (int i = 0; s.size() + 81 <= 4096; ++i) s += line(seed + i);
    return s;
}

// The two areas behind one small interface.
struct Area {
    virtual ~Area() = default;
    virtual QWidget* widget() = 0;
    virtual void append(const QString& text) = 0;
};

struct PlainArea : Area {
    explicit PlainArea(QWidget* parent) : edit(new QPlainTextEdit(parent)) {
        edit->setReadOnly(true);
        edit->setUndoRedoEnabled(false);
        edit->setMaximumBlockCount(LINES);
        edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        edit->setFont(app_font(FONT_SIZE));
    }
    QWidget* widget() override { return edit; }
    void append(const QString& text) override {
        // As the sessions appended before.
        QTextCursor cursor(edit->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
    }
    QPlainTextEdit* edit;
};

struct ViewArea : Area {
    explicit ViewArea(QWidget* parent) : view(new TerminalView(parent, LINES)) {
        view->setFont(app_font(FONT_SIZE));
    }
    QWidget* widget() override { return view; }
    void append(const QString& text) override { view->append(text); }
    TerminalView* view;
};

using Make = std::function<std::unique_ptr<Area>(QWidget*)>;

void fill(Area& a) {
    for (int i = 0; i < LINES; i += 50) {
        QString s;
        for (int k = 0; k < 50; ++k) s += line(i + k);
        a.append(s);
    }
    QApplication::processEvents();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

void measure(const char* name, const Make& make) {
    // Bytes per kept line: heap in use with a full area, less an empty one.
    QWidget top;
    top.resize(800, 600);
    auto* box = new QGridLayout(&top);
    top.show();
    QApplication::processEvents();
    const size_t empty = heap_in_use();
    std::unique_ptr<Area> one = make(&top);
    box->addWidget(one->widget(), 0, 0);
    QApplication::processEvents();
    fill(*one);
    // Once more past the limit, so the ring is in its steady state.
    fill(*one);
    const size_t full = heap_in_use();
    const double per_line = static_cast<double>(full - empty) / LINES;

    // One 4 KiB chunk appended to the full area, then painted.
    std::vector<double> append_ms, with_paint_ms;
    for (int i = 0; i < 300; ++i) {
        const QString c = chunk_4k(100000 + i * 50);
        QElapsedTimer t;
        t.start();
        one->append(c);
        const double a = t.nsecsElapsed() / 1e6;
        one->widget()->repaint();
        QApplication::processEvents();
        with_paint_ms.push_back(t.nsecsElapsed() / 1e6);
        append_ms.push_back(a);
    }

    // Four full areas in one window, resized between two widths.
    QWidget four;
    four.resize(1200, 800);
    auto* grid = new QGridLayout(&four);
    std::vector<std::unique_ptr<Area>> areas;
    for (int i = 0; i < 4; ++i) {
        areas.push_back(make(&four));
        grid->addWidget(areas.back()->widget(), i / 2, i % 2);
    }
    four.show();
    QApplication::processEvents();
    for (auto& a : areas) fill(*a);
    std::vector<double> resize_ms;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        four.resize(i % 2 ? 1200 : 900, 800);
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        four.repaint();
        resize_ms.push_back(t.nsecsElapsed() / 1e6);
    }

    std::printf("%-16s bytes per kept 80-column line: %7.1f\n", name, per_line);
    std::printf("%-16s append 4 KiB to a full buffer: median %.3f ms, p99 %.3f ms; with its "
                "repaint: median %.3f ms, p99 %.3f ms\n",
                name, percentile(append_ms, 0.5), percentile(append_ms, 0.99),
                percentile(with_paint_ms, 0.5), percentile(with_paint_ms, 0.99));
    std::printf("%-16s resize with four full views: median %.2f ms, worst %.2f ms\n", name,
                percentile(resize_ms, 0.5), percentile(resize_ms, 1.0));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::printf("%d kept lines of 80 columns each, log-like text\n", LINES);
    measure("QPlainTextEdit", [](QWidget* p) { return std::make_unique<PlainArea>(p); });
    measure("TerminalView", [](QWidget* p) { return std::make_unique<ViewArea>(p); });
    std::printf("The same with text that does not compress (random printable ASCII):\n");
    random_text = true;
    measure("QPlainTextEdit", [](QWidget* p) { return std::make_unique<PlainArea>(p); });
    measure("TerminalView", [](QWidget* p) { return std::make_unique<ViewArea>(p); });
    return 0;
}
