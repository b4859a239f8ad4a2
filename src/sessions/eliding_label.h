#pragma once
// A label that may be narrower than its text: with room for more than one
// line (set_max_lines) it wraps the text at word boundaries onto up to that
// many lines; past them it shows the text cut with "…" (on its last line,
// where mode says), and gives the full text as its tooltip and accessible
// name. text() is always the full text, so code
// that reads it is unaffected.
#include <QLabel>
#include <QStringList>

class ElidingLabel : public QLabel {
  public:
    ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight);

    // How many lines the text may take before it is cut; 1 by default.
    void set_max_lines(int lines);
    int max_lines() const { return max_lines_; }

    // Whether the label is too narrow for its text.
    bool is_elided() const;
    // What the label shows, its lines joined by '\n'.
    QString shown_text() const;

    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return max_lines_ > 1; }
    int heightForWidth(int width) const override;
    // Tooltip and accessible name follow whether the text is cut; the bar's
    // layout calls it after each pass, which every new text causes.
    void sync_full_text();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    // The lines shown in width; elided set when the text does not fit them.
    QStringList lines_in(int width, bool* elided) const;

    Qt::TextElideMode mode_;
    int max_lines_ = 1;
    bool names_set_ = false;
};
