#pragma once
// The main window's loading overlay: a borderless, 85 % opaque window laid
// over the main window that holds its input while long work runs. Work takes
// a share of it with begin_busy; it shows while any share lives, with the
// newest live share's texts, bar and "Cancel" on top. When that share ends,
// the one before it comes back; when the last ends, the overlay goes and the
// typing returns where it was. UI thread only.
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/busy_token.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class LoadingOverlay : public BusySink, public std::enable_shared_from_this<LoadingOverlay> {
  public:
    // window: what the overlay covers (its geometry when it appears).
    explicit LoadingOverlay(QWidget* window);
    ~LoadingOverlay() override;
    LoadingOverlay(const LoadingOverlay&) = delete;
    LoadingOverlay& operator=(const LoadingOverlay&) = delete;

    // Shows the overlay with text as its first line (an empty progress line,
    // no bar, no "Cancel") until the token ends.
    BusyToken begin_busy(const QString& text);
    bool shown() const { return !live_.empty(); }

    // The widgets while shown; null otherwise.
    QWidget* overlay() const;
    QLabel* message_label() const;
    QLabel* progress_label() const;
    QProgressBar* progress_bar() const;
    QPushButton* cancel_button() const;

    void busy_message(std::uint64_t id, const QString& text) override;
    void busy_progress(std::uint64_t id, const QString& line) override;
    void busy_fraction(std::uint64_t id, std::optional<double> fraction) override;
    void busy_cancel(std::uint64_t id, std::function<void()> on_cancel) override;
    void busy_end(std::uint64_t id) override;

  private:
    struct Share {
        std::uint64_t id = 0;
        QString message;
        QString progress;
        std::optional<double> fraction;
        std::function<void()> on_cancel;
        bool cancel_pressed = false;  // once is enough
    };
    Share* find(std::uint64_t id);
    bool on_top(std::uint64_t id) const { return !live_.empty() && live_.back().id == id; }
    void build();
    // Shows the top share's texts, bar and button.
    void show_top();
    void tear_down();
    void cancel_clicked();

    QPointer<QWidget> window_;
    std::vector<Share> live_;  // oldest first; the last one is shown
    std::uint64_t next_id_ = 1;
    QPointer<QWidget> overlay_;
    QPointer<QLabel> message_label_;
    QPointer<QLabel> progress_label_;
    QPointer<QProgressBar> progress_bar_;
    QPointer<QPushButton> cancel_button_;
    QPointer<QWidget> focus_before_;
};
