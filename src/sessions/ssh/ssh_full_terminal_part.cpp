#include "sessions/ssh/ssh_full_terminal_part.h"

#include <QLabel>
#include <QString>
#include <string>

#include "common/ui_helpers.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/ssh/ssh_full_shell_reader.h"
#include "sessions/ssh/ssh_session_core.h"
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

QWidget* SshFullTerminalPart::create_view(QWidget* parent) {
    if (view_) return view_;
    view_ = new FullTerminalView(parent);
    view_->setObjectName(QStringLiteral("full_terminal_view"));
    view_->setAccessibleName(QStringLiteral("Terminal output: %1")
                                 .arg(QString::fromStdString(session_.label_or(
                                     "Session " + std::to_string(session_.session_id())))));
    adapter_ = std::make_unique<FullTerminalAdapter>(view_.data());
    QObject::connect(adapter_.get(), &FullTerminalAdapter::title_changed, view_.data(),
                     [label = title_label_](const QString& title) {
                         if (!label) return;
                         const QString shown = shown_title(title);
                         label->setText(shown);
                         label->setToolTip(title.left(1024));
                         label->setVisible(!shown.isEmpty());
                     });
    session_.set_terminal_output(view_);
    return view_;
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
    ssh_full_shell_reader::start({shell, adapter_->feed(), stop_, session_.idle_flag(), nullptr});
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
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n')
            out += "\r\n";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += '?';
        else
            out += c;
    }
    adapter_->write(out);
}

void SshFullTerminalPart::stop() {
    if (stop_) stop_->store(true);
}
