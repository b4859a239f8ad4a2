#include "sessions/ssh/ssh_full_terminal_part.h"

#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <string_view>

#include "common/ui_helpers.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/ssh/ssh_full_shell_reader.h"
#include "sessions/session_log_feed.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/terminal_find_bar.h"
#include "sessions/top_bar_layout.h"

SshFullTerminalPart::SshFullTerminalPart(SshSessionCore& session) : session_(session) {}

SshFullTerminalPart::~SshFullTerminalPart() {
    stop();
}

void SshFullTerminalPart::add_title_label(TopBarLayout& row, QWidget* bar) {
    title_label_ = new QLabel(bar);
    title_label_->setObjectName(QStringLiteral("full_terminal_title"));
    title_label_->setTextFormat(Qt::PlainText);
    title_label_->setFont(app_font(8));
    title_label_->setVisible(false);
    session_.name_for_session(title_label_, QStringLiteral("Terminal title"));
    row.add_widget(title_label_, TopBarLayout::tool);
}

QString SshFullTerminalPart::shown_title(const QString& title) {
    QString clean;
    for (const QChar c : title)
        if (c.isPrint()) clean += c;
    clean = clean.trimmed();
    if (clean.size() > TITLE_SHOWN) clean = clean.left(TITLE_SHOWN - 1) + QChar(0x2026);
    return clean;
}

namespace {
// A key or a click in the full terminal is activity in the session (it
// wakes an idle one, and keeps a working one from going idle).
class FullTerminalActivity : public QObject {
  public:
    FullTerminalActivity(QObject* parent, std::function<void()> on_activity)
        : QObject(parent), on_activity_(std::move(on_activity)) {}

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::KeyPress:
            case QEvent::MouseButtonPress:
            case QEvent::Wheel:
                if (on_activity_) on_activity_();
                break;
            default:
                break;
        }
        return false;
    }

  private:
    std::function<void()> on_activity_;
};

// The find bar lies over the top of the view instead of taking rows from
// it: opening it must not resize the terminal (the program would redraw,
// and lines would move into the scrollback).
class FindBarOverView : public QObject {
  public:
    FindBarOverView(QWidget* box, QWidget* bar) : QObject(box), box_(box), bar_(bar) {
        box->installEventFilter(this);
        bar->installEventFilter(this);
        place();
    }

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize || e->type() == QEvent::Show) place();
        return false;
    }

  private:
    void place() {
        if (!box_ || !bar_) return;
        bar_->setGeometry(0, 0, box_->width(), bar_->sizeHint().height());
        bar_->raise();
    }
    QPointer<QWidget> box_, bar_;
};
}  // namespace

QWidget* SshFullTerminalPart::create_view(QWidget* parent) {
    if (box_) return box_;
    box_ = new QWidget(parent);
    box_->setObjectName(QStringLiteral("full_terminal_box"));
    auto* column = new QVBoxLayout(box_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new FullTerminalView(box_);
    view_->setObjectName(QStringLiteral("full_terminal_view"));
    view_->setAccessibleName(QStringLiteral("Terminal output: %1")
                                 .arg(QString::fromStdString(session_.label_or(
                                     "Session " + std::to_string(session_.session_id())))));
    // The view has every key while it has the focus, Ctrl+Shift+F too: it
    // asks for the bar, and the shortcut serves the rest of the box.
    find_bar_ = new TerminalFindBar(view_->find_target(), box_, box_,
                                    QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    QObject::connect(view_.data(), &FullTerminalView::find_requested, find_bar_.data(),
                     &TerminalFindBar::open);
    QObject::connect(view_.data(), &FullTerminalView::matches_changed, find_bar_.data(),
                     &TerminalFindBar::show_count);
    column->addWidget(view_, 1);
    new FindBarOverView(box_, find_bar_);
    view_->installEventFilter(new FullTerminalActivity(
        view_, session_.guarded([this] { session_.update_activity(nullptr); })));
    adapter_ = std::make_unique<FullTerminalAdapter>(view_.data(), scrollback_lines_);
    QObject::connect(adapter_.get(), &FullTerminalAdapter::title_changed, view_.data(),
                     [label = title_label_](const QString& title) {
                         if (!label) return;
                         const QString shown = shown_title(title);
                         label->setText(shown);
                         label->setToolTip(title.left(1024));
                         label->setVisible(!shown.isEmpty());
                     });
    session_.set_terminal_output(view_);
    return box_;
}

int SshFullTerminalPart::cols() const {
    return view_ ? view_->cols() : 80;
}

int SshFullTerminalPart::rows() const {
    return view_ ? view_->rows() : 24;
}

void SshFullTerminalPart::start(std::shared_ptr<SshShell> shell) {
    stop();
    if (!shell || !adapter_) return;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    OutputQueue& queue = session_.output_queue();
    // The adapter never calls a sink after its end, which comes before the
    // session's queue goes; a stopped shell takes no more keys.
    adapter_->set_sink([&queue, shell, stop = stop_](std::string bytes) {
        if (stop->load()) return;
        queue.write([shell, bytes = std::move(bytes)] {
            try {
                shell->write(bytes);
            } catch (...) {
                // A lost link is the link check's to report.
            }
        });
    });
    adapter_->set_size_sink([&queue, shell, stop = stop_](int c, int r) {
        if (stop->load()) return;
        queue.write([shell, c, r] {
            try {
                shell->change_size(c, r);
            } catch (...) {
            }
        });
    });
    // The log gets what the server shows on the main screen; keys are never
    // logged (a password typed at a prompt the server does not echo stays out).
    std::function<void(std::string_view)> tap = log_ ? log_->screen_writer() : nullptr;
    ssh_full_shell_reader::start(
        {shell, adapter_->feed(), stop_, session_.idle_flag(), nullptr, std::move(tap)});
    // The view may have changed size while the shell was being opened.
    const int c = cols(), r = rows();
    queue.write([shell, c, r] {
        try {
            shell->change_size(c, r);
        } catch (...) {
        }
    });
}

void SshFullTerminalPart::show_own_text(const std::string& text) {
    if (!adapter_) return;
    // The lines may quote a server's words: no control sequence gets through.
    adapter_->write(FullTerminalAdapter::own_text(text));
    if (log_) log_->write_own(text);
}

void SshFullTerminalPart::stop() {
    if (stop_) stop_->store(true);
}
