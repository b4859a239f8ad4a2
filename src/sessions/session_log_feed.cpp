/*
 * Passes a session's text to its SessionLog and mirrors the log's state in the top bar. prepare
 * turns the settings and the connection into a plan, start opens the log from that plan, and the
 * write calls hand text on; without a log they do nothing. The log's events come back as tasks
 * posted to the UI thread, which set logging_ and path_, and update_mark copies those two into the
 * label.
 */
#include "sessions/session_log_feed.h"

#include <QLabel>
#include <QWidget>

#include "common/palette.h"
#include "common/post_to_ui.h"
#include "common/ui_helpers.h"
#include "core/alternate_screen_filter.h"
#include "sessions/top_bar_layout.h"

namespace fs = std::filesystem;

SessionLogFeed::SessionLogFeed() : alive_(std::make_shared<SessionLogFeed*>(this)) {}

// alive_ goes before the log is closed, so an event that close() itself brings about finds an
// expired weak pointer and does not call into a half-destroyed object.
SessionLogFeed::~SessionLogFeed() {
    // The writer may still hold the events; what they post finds nobody.
    alive_.reset();
    if (log_) log_->close();
}

void SessionLogFeed::prepare(const Settings& settings, const ConnectionDetails& details) {
    if (!session_log_wanted(settings, details)) {
        plan_.reset();
        return;
    }
    plan_ = Plan{session_log_options(settings), session_log_fields(details)};
}

void SessionLogFeed::start(std::function<void(const std::string&)> show_notice) {
    // log_ is not reset by close(), so a start after the session has ended opens no second log.
    if (!plan_ || log_) return;
    show_notice_ = std::move(show_notice);
    const std::weak_ptr<SessionLogFeed*> weak = alive_;
    SessionLog::Events events;
    events.file_opened = [weak](const fs::path& path) {
        post_to_ui([weak, path] {
            if (auto self = weak.lock()) (*self)->on_file_opened(path);
        });
    };
    events.stopped = [weak](const std::string& reason) {
        post_to_ui([weak, reason] {
            if (auto self = weak.lock()) (*self)->on_stopped(reason);
        });
    };
    log_ = std::make_shared<SessionLog>(plan_->options, plan_->fields, std::move(events));
}

void SessionLogFeed::write(std::string_view text) {
    if (log_) log_->write(text);
}

void SessionLogFeed::write_own(std::string_view text) {
    if (log_) log_->write_own(text);
}

std::function<void(std::string_view)> SessionLogFeed::screen_writer() const {
    if (!log_) return {};
    // The filter sits behind a shared pointer, so copies of the returned function continue from
    // one filter state, and that state carries over from one chunk of the stream to the next.
    return [log = log_, filter = std::make_shared<AlternateScreenFilter>(),
            shown = std::string()](std::string_view bytes) mutable {
        shown.clear();
        filter->feed(bytes, shown);
        if (!shown.empty()) log->write(shown);
    };
}

void SessionLogFeed::mark_reconnected() {
    if (log_) log_->mark_reconnected();
}

void SessionLogFeed::close() {
    if (!log_) return;
    log_->close();
    // Set here at once: an opened event still in the queue is dropped by on_file_opened, so the
    // mark stays hidden.
    logging_ = false;
    update_mark();
}

void SessionLogFeed::on_file_opened(const fs::path& path) {
    // A roll-over reported after the log stopped or closed names no file
    // that is still written.
    if (!log_ || !log_->active()) return;
    logging_ = true;
    path_ = path;
    update_mark();
}

void SessionLogFeed::on_stopped(const std::string& reason) {
    logging_ = false;
    update_mark();
    if (show_notice_) show_notice_(session_log_stop_notice(reason));
}

void SessionLogFeed::add_mark(QWidget* bar) {
    auto* row = bar ? dynamic_cast<TopBarLayout*>(bar->layout()) : nullptr;
    if (!row) return;
    auto* mark = new QLabel(QString::fromUtf8(MARK_TEXT), bar);
    mark->setObjectName(QStringLiteral("session_log_mark"));
    mark->setTextFormat(Qt::PlainText);
    mark->setFont(app_font(8, true));
    // The error colour on the bar's background: above 5:1, readable at this size.
    mark->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;padding:0 4px;}")
                            .arg(TEMP_WARN_COLOR, BACKGROUND_COLOR));
    // A tool of the bar: it moves to a row below with the others rather
    // than narrowing the identity label.
    row->add_widget(mark, TopBarLayout::tool);
    mark_ = mark;
    // A bar built while a file is already open shows the mark at once instead of waiting for the
    // next event.
    update_mark();
}

QLabel* SessionLogFeed::mark() const {
    return mark_.data();
}

void SessionLogFeed::update_mark() {
    // The label belongs to its bar; once the bar is destroyed the QPointer reads null, and later
    // events change only logging_ and path_.
    if (!mark_) return;
    const QString path = QString::fromStdString(path_.string());
    mark_->setToolTip(path);
    set_accessible_name(mark_, path);
    mark_->setVisible(logging_);
}
