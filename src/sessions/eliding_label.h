#pragma once
// A one-line label that may be narrower than its text: it then shows the
// text cut with "…" (where mode says), and gives the full text as its
// tooltip and accessible name. text() is always the full text, so code that
// reads it is unaffected.
#include <QLabel>

class ElidingLabel : public QLabel {
  public:
    ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight);

    // Whether the label is too narrow for its text.
    bool is_elided() const;
    // What the label shows.
    QString shown_text() const;

    QSize minimumSizeHint() const override;
    // Tooltip and accessible name follow whether the text is cut; the bar's
    // layout calls it after each pass, which every new text causes.
    void sync_full_text();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    Qt::TextElideMode mode_;
    bool names_set_ = false;
};
