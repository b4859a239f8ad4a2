#include "sessions/base_session.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/post_to_ui.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "sessions/eliding_label.h"
#include "sessions/top_bar_layout.h"

namespace {

// A label that runs an action on a left click and keeps the click to itself.
class ClickLabel : public QLabel {
  public:
    ClickLabel(const QString& text, QWidget* parent, std::function<void(QEvent*)> on_click)
        : QLabel(text, parent), on_click_(std::move(on_click)) {}

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return QLabel::mousePressEvent(e);
        e->accept();
        if (on_click_) on_click_(e);
    }

  private:
    std::function<void(QEvent*)> on_click_;
};

// Keeps a label centred over the widget it covers when that widget resizes.
class CentreKeeper : public QObject {
  public:
    // The keeper is a child of the label, so both go together and Qt drops the event filter with
    // it. The first centre() call is needed because a widget that already has its size may send no
    // resize event.
    CentreKeeper(QLabel* label, QWidget* over) : QObject(label), label_(label), over_(over) {
        over->installEventFilter(this);
        centre();
    }
    void centre() {
        if (!label_ || !over_) return;
        label_->adjustSize();
        const QPoint c = over_->rect().center();
        // Over an 800 by 600 widget the centre is (399, 299), so a 100 by 40 label moves to (349,
        // 279). These are coordinates of the covered widget, which holds as long as the label is
        // its child.
        label_->move(c.x() - label_->width() / 2, c.y() - label_->height() / 2);
        label_->raise();
    }

  protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        // Only observes: returning false lets the covered widget handle its own event as usual.
        if (obj == over_ && (ev->type() == QEvent::Resize || ev->type() == QEvent::Show)) centre();
        return false;
    }

  private:
    QPointer<QLabel> label_;
    QPointer<QWidget> over_;
};

// Removes a widget from view now and frees it once control is back in the
// event loop: the widget may be the one whose click is being handled.
void discard(QWidget* w) {
    if (!w) return;
    w->hide();
    // Taking the widget out of its parent now means a later child search or a new layout does not
    // meet it while its deletion is still pending.
    w->setParent(nullptr);
    w->deleteLater();
}

QLabel* make_covering_label(const QString& text, int size, QWidget* over,
                            std::function<void(QEvent*)> on_click) {
    auto* label = new ClickLabel(text, over, std::move(on_click));
    label->setObjectName(QStringLiteral("idle_cover"));
    label->setFont(app_font(size, true));
    label->setStyleSheet(QStringLiteral("QLabel{color:%1;background:black;}").arg(IDLE_COLOR));
    label->setAlignment(Qt::AlignCenter);
    new CentreKeeper(label, over);
    label->show();
    return label;
}

}  // namespace

BaseSession::BaseSession(SessionContext context)
    : details_(std::move(context.details)),
      session_id_(context.session_id),
      services_(context.services),
      last_activity_time_(now_seconds()),
      master_(context.frame),
      host_(context.host ? std::move(context.host) : std::make_shared<QuietSessionHost>()) {}

BaseSession::~BaseSession() {
    // Widgets and Qt objects of the session die with it: never on a worker.
    require_ui_thread("session destroyed");
}

void BaseSession::report_closed() {
    // The host may release this session: keep the host alive through the call.
    std::shared_ptr<SessionHost> keep = host_;
    keep->link_changed(session_id(), LinkState::closed);
}

void BaseSession::report_status(const QString& text, const char* colour) {
    host_->status_changed(session_id(), text, QString::fromUtf8(colour));
}

ConnectResult BaseSession::connect_by(const std::function<void()>& open) {
    try {
        open();
        is_connected_ = true;
        return ConnectResult::success();
    } catch (const std::exception& e) {
        is_connected_ = false;
        return ConnectResult::failure(e.what());
    }
}

ConnectResult BaseSession::attempt_connect() {
    ConnectResult r;
    try {
        r = connect();
    } catch (const std::exception& e) {
        r = ConnectResult::failure(e.what());
    } catch (...) {
        r = ConnectResult::failure("Unknown error");
    }
    if (!r.ok) is_connected_ = false;
    return r;
}

void BaseSession::close_by_user() {
    user_initiated_disconnect_ = true;
    on_closing();
}

void BaseSession::show_status(const QString& text, const QString& colour, bool standby) {
    last_status_ = ShownStatus{text, colour};
    if (!server_identity_label_) return;
    const QString icon = standby ? QString::fromUtf8(ICON_STANDBY) : address_icon();
    server_identity_label_->setText(icon + QLatin1Char(' ') + text +
                                    (is_idle() ? QStringLiteral(" [IDLE]") : QString()));
    server_identity_label_->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;padding:0 10px;}")
            .arg(colour.isEmpty() ? QString::fromUtf8(FOREGROUND_COLOR) : colour,
                 BACKGROUND_COLOR));
}

void BaseSession::show_connect_failure(const QString& error) {
    _build_failed_ui(QStringLiteral("Connection Failed\n") + error);
}

void BaseSession::set_interactive(bool) {}

std::string BaseSession::label_or(const std::string& fallback) const {
    return detail_text(details(), "label", fallback);
}

QString BaseSession::tab_text() const {
    return qs(label_or("Session " + std::to_string(session_id())));
}

void BaseSession::name_for_session(QWidget* widget, const QString& role) const {
    set_accessible_name(widget, role + QStringLiteral(": ") + tab_text());
}

std::string BaseSession::ip_type() const {
    // The type can be set from another thread, so the string is copied while the lock is held and
    // the caller gets its own copy.
    std::lock_guard lock(ip_type_mutex_);
    return ip_type_;
}

void BaseSession::set_ip_type(const std::string& t) {
    std::lock_guard lock(ip_type_mutex_);
    ip_type_ = t;
}

QString BaseSession::address_icon() const {
    return QString::fromUtf8(icon_for_ip_type(ip_type().c_str()));
}

void BaseSession::update_identity_icon() {
    if (!server_identity_label_) return;
    const QString text = server_identity_label_->text();
    for (const char* icon : {ICON_LOCAL, ICON_PUBLIC, ICON_UNKNOWN}) {
        const QString old = QString::fromUtf8(icon) + QLatin1Char(' ');
        if (text.startsWith(old)) {
            server_identity_label_->setText(address_icon() + QLatin1Char(' ') +
                                           text.mid(old.size()));
            return;
        }
    }
}

std::function<void()> BaseSession::guarded(std::function<void(BaseSession&)> fn) {
    std::weak_ptr<BaseSession> weak = weak_from_this();
    // No shared_ptr owns the session here, for example during construction, so there is nothing to
    // hold weakly. The callback then uses the plain pointer and must not outlive the session.
    if (weak.expired()) return [this, fn] { fn(*this); };
    return [weak, fn] {
        // The locked pointer keeps the session alive until fn returns, even if fn closes the
        // session and the host lets go of it.
        if (auto self = weak.lock()) fn(*self);
    };
}

void BaseSession::clear_master() {
    if (!master_) return;
    idle_countdown_label_ = nullptr;
    idle_overlay_ = nullptr;
    const auto children = master_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) discard(child);
    delete master_->layout();
}

QVBoxLayout* BaseSession::master_layout() {
    if (!master_) return nullptr;
    if (auto* box = qobject_cast<QVBoxLayout*>(master_->layout())) return box;
    delete master_->layout();
    auto* box = new QVBoxLayout(master_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    return box;
}

QWidget* BaseSession::_create_top_bar(QWidget* parent) {
    auto* bar = new QFrame(parent);
    bar->setObjectName(QStringLiteral("top_bar"));
    bar->setStyleSheet(QStringLiteral("QFrame#top_bar{background:%1;}").arg(BACKGROUND_COLOR));
    auto* row = new TopBarLayout(bar);
    row->setContentsMargins(5, 2, 5, 2);

    disconnect_button_ = new QPushButton(QStringLiteral("Disconnect"), bar);
    disconnect_button_->setFlat(true);
    disconnect_button_->setFont(app_font(FONT_SIZE));
    disconnect_button_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;"
                                                    "border:none;padding:5px;}")
                                         .arg(BUTTON_COLOR, FOREGROUND_COLOR));
    QObject::connect(disconnect_button_, &QPushButton::clicked, bar,
                     guarded([](BaseSession& s) { s.on_closing(); }));
    row->add_widget(disconnect_button_, TopBarLayout::lead);

    // What tells this session from the others: narrowed only when the cell
    // cannot hold it even with every other widget moved to a row below; it
    // then wraps onto a second line, and is cut at the end only past that.
    auto* identity = new ElidingLabel(
        address_icon() + QLatin1Char(' ') + qs(label_or("New Session")), bar, Qt::ElideMiddle);
    server_identity_label_ = identity;
    server_identity_label_->setFont(app_font(9, true));
    identity->set_max_lines(2);
    server_identity_label_->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;padding:0 10px;}")
            .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    row->add_widget(server_identity_label_, TopBarLayout::lead);

    maximize_btn_ = new QPushButton(QStringLiteral("Maximize"), bar);
    maximize_btn_->setFlat(true);
    maximize_btn_->setFont(app_font(8));
    maximize_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;"
                                               "border:none;padding:5px;}")
                                    .arg(BUTTON_COLOR, SECONDARY_COLOR));
    QObject::connect(maximize_btn_, &QPushButton::clicked, bar, guarded([](BaseSession& s) {
                         s.host().solo_toggle_requested(s.session_id());
                     }));
    row->add_widget(maximize_btn_, TopBarLayout::end);

    if (parent == master_.data()) {
        master_layout()->addWidget(bar);
    } else if (auto* box = qobject_cast<QBoxLayout*>(parent ? parent->layout() : nullptr)) {
        box->addWidget(bar);
    }
    return bar;
}

BaseSession::ViewFrame BaseSession::start_view(const QString& body_name) {
    clear_master();
    ViewFrame v;
    v.top_bar = _create_top_bar(master_);
    v.body = new QFrame(master_);
    v.body->setObjectName(body_name);
    v.body->setStyleSheet(
        QStringLiteral("QFrame#%1{background:%2;}").arg(body_name, BACKGROUND_COLOR));
    master_layout()->addWidget(v.body, 1);
    return v;
}

void BaseSession::build_view_if_deferred() {
    if (!view_deferred_) return;
    view_deferred_ = false;
    if (!master_) return;
    build_deferred_view();
    // Shown now, so without the standby star.
    if (last_status_) show_status(last_status_->text, last_status_->colour, false);
    if (is_idle()) show_idle_overlay();
}

void BaseSession::update_maximize_button(bool is_solo) {
    if (!maximize_btn_) return;
    maximize_btn_->setText(is_solo ? QStringLiteral("Restore Grid") : QStringLiteral("Maximize"));
}

void BaseSession::show_message_view(const QString& message, const char* colour, bool centred) {
    if (!master_) return;
    clear_master();
    _create_top_bar(master_);
    auto* label = new QLabel(message, master_);
    label->setObjectName(QStringLiteral("message_label"));
    label->setWordWrap(true);
    label->setMaximumWidth(400);
    label->setFont(app_font(FONT_SIZE));
    label->setAlignment(centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
    label->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;}").arg(colour, BACKGROUND_COLOR));
    auto* box = master_layout();
    auto* row = new QHBoxLayout();
    row->setContentsMargins(centred ? 0 : 10, 0, centred ? 0 : 10, 0);
    row->addStretch(1);
    row->addWidget(label);
    row->addStretch(1);
    box->addStretch(1);
    box->addLayout(row);
    box->addStretch(1);
}

void BaseSession::_build_failed_ui(const QString& message) {
    show_message_view(message, TEMP_WARN_COLOR, false);
}

void BaseSession::_create_placeholder_ui(const QString& message) {
    show_message_view(message, SECONDARY_COLOR, true);
}

void BaseSession::update_activity(QEvent*) {
    last_activity_time_ = now_seconds();
    hide_idle_countdown();
    if (idle_overlay_) {
        discard(idle_overlay_);
        idle_overlay_ = nullptr;
    }
    if (is_idle()) exit_idle_mode();
}

void BaseSession::enter_idle_mode() {
    if (is_idle() || !is_connected_) return;
    hide_idle_countdown();
    idle_flag_->store(true);
    report_status(qs(label_or("New Session")), IDLE_COLOR);
    show_idle_overlay();
}

void BaseSession::show_idle_overlay() {
    if (!terminal_output_) return;
    if (idle_overlay_) discard(idle_overlay_);
    idle_overlay_ =
        make_covering_label(QStringLiteral("IDLE"), 48, terminal_output_,
                            guarded_event([](BaseSession& s, QEvent* e) { s.exit_idle_mode(e); }));
}

void BaseSession::exit_idle_mode(QEvent* event) {
    if (!is_idle()) return;
    if (event) event->accept();
    idle_flag_->store(false);
    update_activity();
    report_status(qs(label_or("New Session")), FOREGROUND_COLOR);
    if (idle_overlay_) {
        discard(idle_overlay_);
        idle_overlay_ = nullptr;
    }
}

void BaseSession::show_idle_countdown(int remaining_time) {
    if (!terminal_output_) return;
    const QString text = QStringLiteral("Idle in: %1s").arg(remaining_time);
    if (idle_countdown_label_) {
        idle_countdown_label_->setText(text);
        idle_countdown_label_->adjustSize();
        return;
    }
    idle_countdown_label_ =
        make_covering_label(text, 18, terminal_output_,
                            guarded_event([](BaseSession& s, QEvent* e) { s.update_activity(e); }));
}

void BaseSession::hide_idle_countdown() {
    if (!idle_countdown_label_) return;
    discard(idle_countdown_label_);
    idle_countdown_label_ = nullptr;
}

// Follows the same ownership rule as guarded and also hands on the event, which belongs to Qt and
// is valid only during the call.
std::function<void(QEvent*)> BaseSession::guarded_event(
    std::function<void(BaseSession&, QEvent*)> fn) {
    std::weak_ptr<BaseSession> weak = weak_from_this();
    if (weak.expired()) return [this, fn](QEvent* e) { fn(*this, e); };
    return [weak, fn](QEvent* e) {
        if (auto self = weak.lock()) fn(*self, e);
    };
}

QLabel* BaseSession::idle_countdown_label() const {
    return idle_countdown_label_;
}

QLabel* BaseSession::idle_overlay() const {
    return idle_overlay_;
}

QPushButton* BaseSession::disconnect_button() const {
    return disconnect_button_;
}

QLabel* BaseSession::server_identity_label() const {
    return server_identity_label_;
}

QPushButton* BaseSession::maximize_btn() const {
    return maximize_btn_;
}
