// The sidebar: its widgets, the session entries, the host counts and the slide.
#include "app/session_sidebar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/main_window_style.h"
#include "app/session_registry.h"
#include "app/viewport_grid.h"
#include "common/cached_row_delegate.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "sessions/base_session.h"

namespace {

// The entry data sits in column 0: the id as decimal text, the tags as a string list. Readers have
// to parse the id back, and entries are matched by comparing that text.
constexpr int kIdRole = Qt::UserRole;
constexpr int kTagsRole = Qt::UserRole + 1;
// The states that update_sidebar_status replaces as a group; a tag outside this list stays on the
// entry.
const char* const kStatusTags[] = {"active",       "in_view", "connecting",
                                   "disconnected", "standby", "idle"};

// Highest first: each appearance option comes from the highest tag that sets it.
struct TagLook {
    const char* tag;
    const char* colour;
};
// The order decides: _rewrite_sidebar_entry stops at the first tag the entry has. An entry with
// "disconnected" and "in_view" gets the colour of "in_view".
constexpr TagLook kTagLooks[] = {{"active", FOREGROUND_COLOR},   {"in_view", FOREGROUND_COLOR},
                                 {"connecting", CPU_WARN_COLOR}, {"disconnected", TEMP_WARN_COLOR},
                                 {"standby", STANDBY_COLOR},     {"idle", IDLE_COLOR}};

// An entry's colour is its session's state: selecting the entry changes only
// the row's background, never that colour.
class SidebarRowDelegate : public CachedRowDelegate {
  public:
    using CachedRowDelegate::CachedRowDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        CachedRowDelegate::initStyleOption(option, index);
        for (QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            option->palette.setBrush(group, QPalette::HighlightedText,
                                     option->palette.brush(group, QPalette::Text));
    }
};

}  // namespace

SessionSidebar::SessionSidebar(const SessionRegistry& registry, const ViewportGrid& grid,
                               Hooks hooks, QObject* parent)
    : QObject(parent), registry_(registry), grid_(grid), hooks_(std::move(hooks)) {
    // One single-shot timer drives the slide: each timeout performs a step, and that step arms the
    // timer again until the end is reached. It is created here and not in build, so the slide
    // methods can use it at any time.
    sidebar_animation_job_ = new QTimer(this);
    sidebar_animation_job_->setSingleShot(true);
    connect(sidebar_animation_job_, &QTimer::timeout, this,
            [this] { _animate_sidebar(anim_next_start_, anim_end_); });
}

void SessionSidebar::build(QWidget* main_area) {
    main_area_ = main_area;
    sidebar_frame_ = new QFrame(main_area);
    sidebar_frame_->setObjectName(QStringLiteral("sidebar_frame"));
    sidebar_frame_->setStyleSheet(
        QStringLiteral("QFrame#sidebar_frame{background:%1;}").arg(BUTTON_COLOR));
    auto* side = new QVBoxLayout(sidebar_frame_);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(10, 10, 10, 10);
    header->setSpacing(0);
    auto* title = plain_label(QStringLiteral("ACTIVE SESSIONS"), FOREGROUND_COLOR, BUTTON_COLOR, 9,
                              true, sidebar_frame_);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(title, 1);
    header->addSpacing(5);
    reconnect_all_button_ = flat_button(QStringLiteral("\U0001F504"), BUTTON_COLOR, SECONDARY_COLOR,
                                        FONT_SIZE, sidebar_frame_);
    set_accessible_name(reconnect_all_button_,
                        QStringLiteral("Reconnect all disconnected sessions"));
    header->addWidget(reconnect_all_button_);
    connect(reconnect_all_button_, &QPushButton::clicked, this, [this] {
        if (hooks_.reconnect_all) hooks_.reconnect_all();
    });
    reconnect_countdown_label_ =
        plain_label(QString(), CPU_WARN_COLOR, BUTTON_COLOR, 8, false, sidebar_frame_);
    header->addWidget(reconnect_countdown_label_);
    side->addLayout(header);

    auto* counts = new QHBoxLayout();
    counts->setContentsMargins(10, 0, 10, 5);
    counts->setSpacing(0);
    public_ip_label_ = plain_label(QStringLiteral("Public: 0"), SECONDARY_COLOR, BUTTON_COLOR, 8,
                                   false, sidebar_frame_);
    local_ip_label_ = plain_label(QStringLiteral("Local: 0"), SECONDARY_COLOR, BUTTON_COLOR, 8,
                                  false, sidebar_frame_);
    counts->addWidget(public_ip_label_);
    counts->addSpacing(10);
    counts->addWidget(local_ip_label_);
    counts->addStretch(1);
    side->addLayout(counts);

    auto* tree = new QTreeWidget(sidebar_frame_);
    session_sidebar_tree_ = tree;
    tree->setObjectName(QStringLiteral("session_sidebar_tree"));
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    tree->setFrameShape(QFrame::NoFrame);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setUniformRowHeights(true);
    tree->setItemDelegate(new SidebarRowDelegate(tree));
    tree->setFocusPolicy(Qt::NoFocus);
    tree->setFont(app_font(FONT_SIZE));
    set_accessible_name(tree, QStringLiteral("Active Sessions"));
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (hooks_.context_menu) hooks_.context_menu(pos);
    });
    tree->setStyleSheet(QStringLiteral("QTreeWidget{background:%1;color:%2;border:none;}"
                                       "QTreeWidget::item{height:25px;}"
                                       "QTreeWidget::item:selected{background:%3;}")
                            .arg(BUTTON_COLOR, SECONDARY_COLOR, "#333333"));
    auto* tree_row = new QHBoxLayout();
    tree_row->setContentsMargins(5, 0, 5, 0);
    tree_row->addWidget(tree);
    side->addLayout(tree_row, 1);
}

// Puts the frame at its final size without a slide; a hidden sidebar is a frame of width 0, not a
// hidden widget.
void SessionSidebar::place_at_rest() {
    if (!main_area_ || !sidebar_frame_) return;
    sidebar_frame_->setGeometry(5, 5, sidebar_visible_ ? sidebar_width_ : 0, main_area_->height());
}

int SessionSidebar::right_pane_x() const {
    // The frame starts at x 5, so 7 leaves a gap of 2 behind it: a width of 200 gives 207. Hidden,
    // the pane starts at the margin of 5.
    return sidebar_visible_ ? sidebar_width_ + 7 : 5;
}

void SessionSidebar::fit_height() {
    if (!main_area_ || !sidebar_frame_) return;
    // Keeps the current width instead of the resting one, so a resize in the middle of a slide
    // does not make the frame jump.
    sidebar_frame_->setGeometry(5, 5, sidebar_frame_->width(), main_area_->height());
}

// Searches the top-level entries one by one; null for an id without an entry.
QTreeWidgetItem* SessionSidebar::sidebar_entry(int session_id) const {
    if (!session_sidebar_tree_) return nullptr;
    const QString id = QString::number(session_id);
    for (int i = 0; i < session_sidebar_tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = session_sidebar_tree_->topLevelItem(i);
        if (item->data(0, kIdRole).toString() == id) return item;
    }
    return nullptr;
}

std::vector<std::string> SessionSidebar::sidebar_tags(int session_id) const {
    std::vector<std::string> out;
    if (QTreeWidgetItem* item = sidebar_entry(session_id))
        for (const QString& t : item->data(0, kTagsRole).toStringList())
            out.push_back(t.toStdString());
    return out;
}

// The ids from top to bottom as displayed, which need not be the registration order. An entry
// whose id does not parse is left out.
std::vector<int> SessionSidebar::sidebar_order() const {
    std::vector<int> ids;
    if (!session_sidebar_tree_) return ids;
    for (int i = 0; i < session_sidebar_tree_->topLevelItemCount(); ++i) {
        auto id = SessionRegistry::parse_session_id(
            session_sidebar_tree_->topLevelItem(i)->data(0, kIdRole).toString().toStdString());
        if (id) ids.push_back(*id);
    }
    return ids;
}

// Ids come in display order, not in the order in which they were selected.
std::vector<int> SessionSidebar::selected_session_ids() const {
    std::vector<int> ids;
    if (!session_sidebar_tree_) return ids;
    for (int i = 0; i < session_sidebar_tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = session_sidebar_tree_->topLevelItem(i);
        if (!item->isSelected()) continue;
        if (auto id =
                SessionRegistry::parse_session_id(item->data(0, kIdRole).toString().toStdString()))
            ids.push_back(*id);
    }
    return ids;
}

// The entry can exist before its session is registered, hence the provisional text.
// refresh_entries writes the real one once the registry knows the id.
void SessionSidebar::add_entry(int session_id) {
    if (!session_sidebar_tree_) return;
    auto* item = new QTreeWidgetItem(QStringList{QStringLiteral("Connecting...")});
    item->setData(0, kIdRole, QString::number(session_id));
    item->setData(0, kTagsRole, QStringList{QStringLiteral("connecting")});
    session_sidebar_tree_->addTopLevelItem(item);
}

void SessionSidebar::remove_entry(int session_id) {
    // Deleting the item also takes it out of the tree; an unknown id is ignored.
    if (QTreeWidgetItem* item = sidebar_entry(session_id)) delete item;
}

// Finds the entry under a right click and prepares the selection for the menu. A click on an entry
// that is already selected leaves a multiple selection intact, so the action can apply to all of
// it.
QTreeWidgetItem* SessionSidebar::select_entry_at(const QPoint& pos) {
    if (!session_sidebar_tree_) return nullptr;
    QTreeWidgetItem* item = session_sidebar_tree_->itemAt(pos);
    if (!item) return nullptr;  // below the last entry
    if (!item->isSelected()) {
        // A right click outside the selection acts on that entry alone.
        session_sidebar_tree_->clearSelection();
        item->setSelected(true);
        session_sidebar_tree_->setCurrentItem(item);
    }
    return item;
}

// Changes the tags and nothing else; icon, text and colour follow at the next refresh_entries.
// That run keeps "connecting" or "disconnected" while the session is not connected, but works out
// the other states anew.
void SessionSidebar::update_sidebar_status(int session_id, const std::string& status_tag) {
    QTreeWidgetItem* item = sidebar_entry(session_id);
    if (!item) return;
    QStringList tags = item->data(0, kTagsRole).toStringList();
    for (const char* t : kStatusTags) tags.removeAll(QString::fromUtf8(t));
    tags << QString::fromStdString(status_tag);
    item->setData(0, kTagsRole, tags);
}

void SessionSidebar::refresh_entries() {
    if (!session_sidebar_tree_) return;
    for (int i = 0; i < session_sidebar_tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = session_sidebar_tree_->topLevelItem(i);
        auto id =
            SessionRegistry::parse_session_id(item->data(0, kIdRole).toString().toStdString());
        if (!id) continue;
        if (auto s = registry_.session(*id)) rewrite_sidebar_entry(item, *s);
    }
}

void SessionSidebar::rewrite_sidebar_entry(QTreeWidgetItem* item, BaseSession& s) {
    QStringList tags = item->data(0, kTagsRole).toStringList();
    for (const char* t : {"active", "in_view", "standby", "idle"})
        tags.removeAll(QString::fromUtf8(t));
    const bool connected = s.is_connected();
    if (connected) {
        tags.removeAll(QStringLiteral("connecting"));
        tags.removeAll(QStringLiteral("disconnected"));
    } else if (!tags.contains(QStringLiteral("connecting")) &&
               !tags.contains(QStringLiteral("disconnected"))) {
        tags << QStringLiteral("disconnected");
    }
    if (grid_.in_view(s.session_id()))
        tags << (registry_.active_session_id() == s.session_id() ? QStringLiteral("active")
                                                                 : QStringLiteral("in_view"));
    else if (connected)
        tags << QStringLiteral("standby");
    if (s.is_idle()) tags << QStringLiteral("idle");
    item->setData(0, kTagsRole, tags);

    QString icon;
    if (tags.contains(QStringLiteral("connecting")))
        icon = QString::fromUtf8(ICON_CONNECTING);
    else if (tags.contains(QStringLiteral("disconnected")))
        icon = QString::fromUtf8(ICON_DISCONNECTED);
    else if (tags.contains(QStringLiteral("standby")))
        icon = QString::fromUtf8(ICON_STANDBY);
    else
        icon = s.address_icon();
    const QString text = icon + QLatin1Char(' ') + s.tab_text() +
                         (s.is_idle() ? QStringLiteral(" [IDLE]") : QString());
    if (item->text(0) != text) item->setText(0, text);

    const char* colour = nullptr;
    for (const TagLook& look : kTagLooks)
        if (tags.contains(QString::fromUtf8(look.tag))) {
            colour = look.colour;
            break;
        }
    if (colour)
        item->setForeground(0, color(colour));
    else
        item->setData(0, Qt::ForegroundRole, QVariant());
    if (tags.contains(QStringLiteral("active")))
        item->setFont(0, app_font(9, true));
    else
        item->setData(0, Qt::FontRole, QVariant());
}

void SessionSidebar::update_ip_type_counts() {
    int public_count = 0;
    int local_count = 0;
    for (const auto& [id, s] : registry_.sessions()) {
        if (detail_text(s->details(), "host").empty()) continue;
        const std::string cls = s->ip_type();
        if (cls == "public") ++public_count;
        if (cls == "local") ++local_count;
    }
    if (public_ip_label_) public_ip_label_->setText(QStringLiteral("Public: %1").arg(public_count));
    if (local_ip_label_) local_ip_label_->setText(QStringLiteral("Local: %1").arg(local_count));
}

void SessionSidebar::set_countdown_text(const QString& text) {
    // Ignored while there is no label, so the countdown may already run before build.
    if (reconnect_countdown_label_) reconnect_countdown_label_->setText(text);
}

bool SessionSidebar::sidebar_animation_pending() const {
    // True between two steps. During the last step it is false, because a single-shot timer is no
    // longer active once it has fired.
    return sidebar_animation_job_ && sidebar_animation_job_->isActive();
}

void SessionSidebar::hide_sidebar() {
    // A request during a slide is dropped, not queued, so a slide always runs to its end in one
    // direction.
    if (sidebar_animation_pending()) return;
    if (!sidebar_visible_) return;
    // Changed before the first step: from here on right_pane_x and place_at_rest answer for the
    // final state while the frame is still moving.
    sidebar_visible_ = false;
    _animate_sidebar(sidebar_width_, 0);
}

void SessionSidebar::show_sidebar() {
    if (sidebar_animation_pending()) return;
    if (sidebar_visible_) return;
    sidebar_visible_ = true;
    _animate_sidebar(0, sidebar_width_);
}

// Performs one step of 25 pixels towards end and arms the timer for the next. Opening from 0 to 60
// sets widths 25 and 50; the next would be 75, so the frame is set to 60 and slid gets 67. Closing
// from 60 goes through 35 and 10 to 0, and slid gets 5.
void SessionSidebar::_animate_sidebar(int start, int end) {
    // A call from outside the timer must not leave an older step pending next to the new one.
    sidebar_animation_job_->stop();
    if (!sidebar_frame_ || !main_area_) return;
    const int step = start < end ? 25 : -25;
    const int width = start + step;
    // The comparison follows the direction, so a step that would overshoot ends exactly at end and
    // no negative width is set.
    const bool done = start < end ? width >= end : width <= end;
    if (done) {
        sidebar_frame_->setGeometry(5, 5, end, main_area_->height());
        // Called once per slide, after the last step, with the same x that right_pane_x returns
        // for that state.
        if (hooks_.slid) hooks_.slid(end == 0 ? 5 : end + 7);
        return;
    }
    sidebar_frame_->setGeometry(5, 5, width, main_area_->height());
    // The timer's callback takes no arguments and reads the next step from these two members, so
    // they must be set before it starts.
    anim_next_start_ = width;
    anim_end_ = end;
    sidebar_animation_job_->start(timing().sidebar_step_ms);
}

QFrame* SessionSidebar::sidebar_frame() const {
    return sidebar_frame_;
}

QTreeWidget* SessionSidebar::session_sidebar_tree() const {
    return session_sidebar_tree_;
}

QLabel* SessionSidebar::public_ip_label() const {
    return public_ip_label_;
}

QLabel* SessionSidebar::local_ip_label() const {
    return local_ip_label_;
}

// Created empty in build; its text arrives through set_countdown_text.
QLabel* SessionSidebar::reconnect_countdown_label() const {
    return reconnect_countdown_label_;
}

QPushButton* SessionSidebar::reconnect_all_button() const {
    return reconnect_all_button_;
}
