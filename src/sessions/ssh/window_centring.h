#pragma once
// Viewer windows open over the window that opened them, not wherever the
// platform puts a new top-level window (the screen's top-left corner).
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

// Places window (already sized, not yet shown) so that its centre is the
// centre of master's top-level window, kept inside that window's screen.
inline void centre_over(QWidget* window, QWidget* master) {
    QWidget* top = master ? master->window() : nullptr;
    QScreen* screen = top ? top->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QPoint centre = top ? top->geometry().center() : area.center();
    QRect g(QPoint(0, 0), window->size());
    g.moveCenter(centre);
    if (!area.isEmpty()) {
        // A window larger than the screen keeps its top-left corner on it.
        if (g.right() > area.right()) g.moveRight(area.right());
        if (g.bottom() > area.bottom()) g.moveBottom(area.bottom());
        if (g.left() < area.left()) g.moveLeft(area.left());
        if (g.top() < area.top()) g.moveTop(area.top());
    }
    // The client rectangle, so a frame added by a window manager does not shift the centre.
    window->setGeometry(g);
}
