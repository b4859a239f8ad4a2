#pragma once
// What screen readers get of a TerminalView: its shown rows as read-only,
// multi-line text (TerminalView::visible_text()), with the place of each
// character on screen; the scrollback stays out of it.
#include <QAccessibleWidget>

class TerminalView;

class TerminalViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TerminalViewAccessible(TerminalView* view);

    // Makes Qt's accessibility ask this class for every TerminalView (once
    // per process; later calls do nothing).
    static void install();
    // Tells a listening screen reader that the shown rows changed.
    static void notify_shown_rows_changed(TerminalView* view);

    void* interface_cast(QAccessible::InterfaceType t) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

    // QAccessibleTextInterface: no selection or cursor of its own to offer.
    void selection(int, int* start, int* end) const override;
    int selectionCount() const override;
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override;
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& global) const override;
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override;

  private:
    TerminalView* view() const;
};
