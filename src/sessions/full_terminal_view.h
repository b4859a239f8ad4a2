#pragma once
// The full terminal's screen: paints the cell grid of the latest frame in the
// program's monospace font (colours, bold, italic, underline, reverse, wide
// characters, the cursor), scrolls back through the lines kept in the
// scrollback (Shift+PgUp/PgDn, the wheel), selects with the mouse (with
// Shift held while the program reports the mouse), copies (Ctrl+Shift+C),
// pastes (Ctrl+Shift+V, the middle button on X11) and turns keys into
// input for the emulator. While it has the focus it keeps every key,
// shortcuts included: the program in the terminal owns Ctrl+C, Ctrl+Z,
// Ctrl+H, Ctrl+U, Ctrl+Y, Tab and the rest. It does no parsing itself:
// frames come from a FullTerminalAdapter.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/terminal_cell.h"
#include "core/terminal_emulator.h"
#include "core/terminal_scrollback.h"
#include "sessions/terminal_find_bar.h"

class FullTerminalView : public QWidget {
    Q_OBJECT
    // The shared context menu asks for this by name.
    Q_PROPERTY(bool hasSelectedText READ has_selected_text)

  public:
    explicit FullTerminalView(QWidget* parent = nullptr);
    ~FullTerminalView() override;

    // Runs an operation on the emulator, on its strand (set by the adapter).
    std::function<void(std::function<void(TerminalEmulator&)>)> on_input;

    void set_scrollback(std::shared_ptr<const TerminalScrollback> scrollback);
    void show_snapshot(std::shared_ptr<const TerminalSnapshot> snapshot);
    const TerminalSnapshot* snapshot() const { return snapshot_.get(); }

    // The grid that fits the widget now.
    int cols() const { return cols_; }
    int rows() const { return rows_; }
    QSizeF cell_size() const { return {cell_w_, static_cast<qreal>(cell_h_)}; }
    // Where a cell of the shown grid paints (row 0 is the top shown row).
    QRect cell_rect(int row, int col) const;

    // Lines scrolled back from the live screen (0: following it).
    int scrolled_back() const { return scroll_; }
    void scroll_back(int lines);  // negative: towards the live screen
    void scroll_to_bottom();

    // The shown rows, one line each (screen readers, tests), where the
    // cursor is in it (-1: not shown), and where an offset of it shows.
    QString visible_text() const;
    int visible_cursor_offset() const;
    QRect visible_char_rect(int offset) const;
    bool has_selected_text() const;
    QString selected_text() const;
    void clear_selection();

    // Find in the scrollback and the screen: matches (ASCII letters in
    // either case) are highlighted, the newest MAX_MATCHES of them; one is
    // the current match, scrolled into view. The view's own Ctrl+Shift+F
    // emits find_requested(); find_target() is what TerminalFindBar needs.
    static constexpr size_t MAX_MATCHES = 100000;
    void set_find_text(const QString& text);
    int match_count() const { return static_cast<int>(matches_.size()); }
    int current_match() const { return current_; }
    void find_next();
    void find_previous();
    TerminalFindBar::Target find_target();

  public slots:
    void copy();
    void paste();

  signals:
    void size_changed(int cols, int rows);
    void find_requested();
    void matches_changed();

  protected:
    bool event(QEvent* e) override;
    bool focusNextPrevChild(bool) override { return false; }
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

  private:
    struct Pos {
        uint64_t line = 0;  // scrollback numbering: screen row r is scrollback_end + r
        int col = 0;
        auto operator<=>(const Pos&) const = default;
    };

    void update_metrics();
    void update_grid_size();
    uint64_t top_line() const;
    uint64_t screen_skip() const;
    // The row shown at view row y: from the screen or the scrollback.
    const TerminalRow* row_at(int y) const;
    // The view row the cursor is on, or -1 when it is not shown.
    int cursor_view_row() const;
    // Row y as visible_text() gives it; cursor_at gets the cursor's offset in it.
    QString shown_row_text(int y, int* cursor_at = nullptr) const;
    const TerminalRow* line(uint64_t number) const;
    void paint_row(class QPainter& p, int y, const TerminalRow& row, int cursor_col) const;
    Pos pos_at(const QPoint& point) const;
    bool mouse_reported(const QMouseEvent* e) const;
    void report_mouse(const QMouseEvent* e, bool press, bool release);
    void send(std::function<void(TerminalEmulator&)> op);
    void send_text(const QString& text, int mods);
    bool handle_key(QKeyEvent* e);
    QString text_between(Pos from, Pos to) const;
    void publish_selection();
    void show_match();

    std::shared_ptr<const TerminalSnapshot> snapshot_;
    std::shared_ptr<const TerminalScrollback> scrollback_;
    mutable std::map<uint64_t, TerminalRow> row_cache_;  // scrollback rows shown

    QFont fonts_[4];  // plain, bold, italic, bold italic
    qreal cell_w_ = 8;
    int cell_h_ = 16;
    int ascent_ = 12;
    int cols_ = 80;
    int rows_ = 24;
    int scroll_ = 0;

    Pos anchor_, extent_;
    bool selecting_ = false;
    bool has_selection_ = false;
    Qt::MouseButtons reported_buttons_;

    std::u32string needle_;
    std::vector<Pos> matches_;
    int current_ = -1;
};
