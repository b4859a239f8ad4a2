#pragma once
// The output area of the terminal sessions (SSH, Telnet, serial): a view over
// one TerminalBuffer that lays out and paints only the rows that show. It
// follows the tail only while it is at the bottom; a user who scrolled up
// stays where they are and sees a mark that new output waits below.
#include <QAbstractScrollArea>
#include <QHash>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_buffer.h"

class QPushButton;

class TerminalView : public QAbstractScrollArea {
    Q_OBJECT
    // The shared context menu asks for these by name.
    Q_PROPERTY(bool hasSelectedText READ has_selected_text)

  public:
    explicit TerminalView(QWidget* parent = nullptr,
                          size_t max_lines = TerminalBuffer::DEFAULT_MAX_LINES);
    ~TerminalView() override;

    // Appends UTF-8 text; returns the prompt the chunk shows, if any.
    std::optional<std::string> append(std::string_view utf8);
    void append(const QString& text);
    void clear();
    QString toPlainText() const;
    const TerminalBuffer& buffer() const { return buffer_; }
    size_t line_count() const { return buffer_.line_count(); }

    // Following the tail: the newest line shows at the bottom.
    bool at_bottom() const { return follow_; }
    // The "new output below" mark shows.
    bool new_output_below() const;
    void scroll_to_bottom();
    // Kept lines from the one at the top of the view, counted from the oldest.
    size_t top_line() const;

    bool has_selected_text() const;
    QString selected_text() const;
    void select_all();
    void clear_selection();

    // Find: every match of the text (ASCII letters in either case) is
    // highlighted, the newest MAX_MATCHES of them; one is the current match.
    static constexpr size_t MAX_MATCHES = 100000;
    void set_find_text(const QString& text);
    int match_count() const { return static_cast<int>(matches_.size()); }
    int current_match() const { return current_; }  // -1: none
    void find_next();
    void find_previous();

    // Ctrl+C without a selection, where Ctrl+C is the platform's copy key.
    std::function<void()> on_interrupt;

    // The rows that show, one line each: what TerminalViewAccessible
    // (terminal_view_accessible.h) gives screen readers.
    QString visible_text() const;
    // Where visible_text()'s character offset shows, in view coordinates.
    QRect visible_char_rect(int offset) const;
    int visible_offset_at(const QPoint& view_point) const;

  public slots:
    void copy();

  signals:
    void matches_changed();

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

  private:
    struct Pos {
        uint64_t line = 0;  // line number in the buffer's count
        uint32_t byte = 0;
        auto operator<=>(const Pos&) const = default;
    };
    struct Row {
        size_t line;  // index among the kept lines
        uint32_t begin, end;
        int y;
    };

    void schedule_refresh();
    void refresh();
    void update_metrics();
    qreal advance(char32_t c) const;
    int text_width() const;
    void wrap(std::string_view line, std::vector<std::pair<uint32_t, uint32_t>>& rows) const;
    const std::vector<Row>& rows() const;
    size_t bottom_top_line(bool* fits) const;
    qreal x_of(std::string_view line, uint32_t begin, uint32_t byte) const;
    uint32_t byte_at(std::string_view line, uint32_t begin, uint32_t end, qreal x) const;
    Pos hit(const QPoint& viewport_point) const;
    Pos clamp(Pos p) const;
    Pos end_pos() const;
    Pos step(Pos p, int key) const;
    void ensure_visible(uint64_t line);
    void set_top(size_t index);
    void recompute_matches();
    void draw_span(class QPainter& p, const Row& r, std::string_view line, uint32_t from,
                   uint32_t to, const QColor& fill, const QColor& ink, const QString& text) const;
    QString row_text(std::string_view line, uint32_t begin, uint32_t end) const;
    void place_mark();

    TerminalBuffer buffer_;
    bool follow_ = true;
    uint64_t top_ = 0;  // line number at the top while not following
    bool updating_ = false;
    bool unseen_output_ = false;
    QTimer match_timer_;
    QPushButton* mark_ = nullptr;

    Pos anchor_, cursor_;
    bool selecting_ = false;

    std::string needle_;
    std::vector<Pos> matches_;
    int current_ = -1;

    int line_height_ = 16;
    int ascent_ = 12;
    qreal ascii_advance_[128] = {};
    qreal tab_width_ = 64;
    mutable QHash<char32_t, qreal> advance_cache_;
    mutable std::vector<Row> rows_;
    mutable bool rows_dirty_ = true;
};
