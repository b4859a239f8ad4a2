/*
 * Builds the input row for one port forward and turns it into a StoredTunnel. Changes of the kind
 * or bind address run update_row, which hides the target fields for a dynamic forward and rewrites
 * the warning line. read either returns the whole forward or puts a reason in that same warning
 * line, where the next update_row replaces it. The order of KINDS ties these steps together: the
 * combo box is filled from it, and its indexes are used to look the stored kind up again.
 */
#include "common/tunnel_forward_row.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <utility>

#include "common/palette.h"
#include "common/ui_helpers.h"

namespace {

// The kinds as shown and as stored.
const std::pair<const char*, const char*> KINDS[] = {
    {"Local", "local"}, {"Remote", "remote"}, {"Dynamic", "dynamic"}};

// The whole trimmed text must be a number from lowest to 65535. "80a" fails because parsing stops
// before the end, "70000" because it is above the range, and "99999999999" because it overflows
// int and sets ec. "+80" fails too, as from_chars takes no plus sign.
std::optional<int> port_of(const QString& text, int lowest) {
    const std::string s = text.trimmed().toStdString();
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lowest || v > 65535)
        return std::nullopt;
    return v;
}

const QString ANY_ADDRESS_WARNING = QStringLiteral(
    "\u26A0\uFE0F 0.0.0.0 lets every machine that reaches this one use the forward.");

}  // namespace

TunnelForwardRow::TunnelForwardRow(QWidget* parent, Lines lines) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));

    kind_combo = new QComboBox(this);
    // Filled in the order of KINDS, so a combo index is also an index into KINDS; update_row
    // counts on 2 being the dynamic kind.
    for (const auto& [shown, stored] : KINDS) kind_combo->addItem(QString::fromUtf8(shown));
    bind_address_entry = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    bind_port_entry = new QLineEdit(this);
    target_host_entry = new QLineEdit(this);
    target_port_entry = new QLineEdit(this);
    bind_address_entry->setFixedWidth(char_width * 13);
    bind_port_entry->setFixedWidth(char_width * 6 + 6);
    target_host_entry->setMinimumWidth(char_width * 10);
    target_port_entry->setFixedWidth(char_width * 6 + 6);
    bind_port_entry->setPlaceholderText(QStringLiteral("port"));
    target_host_entry->setPlaceholderText(QStringLiteral("target host"));
    target_port_entry->setPlaceholderText(QStringLiteral("port"));
    set_accessible_name(kind_combo, QStringLiteral("Forward kind"));
    set_accessible_name(bind_address_entry, QStringLiteral("Bind address"));
    set_accessible_name(bind_port_entry, QStringLiteral("Bind port"));
    set_accessible_name(target_host_entry, QStringLiteral("Target host"));
    set_accessible_name(target_port_entry, QStringLiteral("Target port"));
    add_button = new QPushButton(QStringLiteral("Add"), this);
    set_accessible_name(add_button, QStringLiteral("Add forward"));
    // In a dialog a push button is auto-default, so without this Enter in a text field could press
    // Add.
    add_button->setAutoDefault(false);

    auto* first = new QHBoxLayout();
    first->setSpacing(4);
    first->addWidget(kind_combo);
    first->addWidget(bind_address_entry);
    first->addWidget(bind_port_entry);
    column->addLayout(first);
    // last_line_ is the line that ends with Add, where add_trailing appends. With one line it
    // stays the first layout; with two it is replaced below.
    last_line_ = first;
    if (lines == Lines::two) {
        first->addStretch(1);
        last_line_ = new QHBoxLayout();
        last_line_->setSpacing(4);
        column->addLayout(last_line_);
    } else {
        first->addWidget(new QLabel(QStringLiteral("\u2192"), this));
    }
    last_line_->addWidget(target_host_entry, 1);
    last_line_->addWidget(target_port_entry);
    last_line_->addWidget(add_button);

    warning_label = new QLabel(this);
    warning_label->setWordWrap(true);
    warning_label->setStyleSheet(QStringLiteral("color: %1;").arg(CPU_WARN_COLOR));
    column->addWidget(warning_label);

    // Connected only now because update_row uses the target fields and the warning label, which
    // must exist first. The combo box chose its first item before this, so the call below sets the
    // starting state.
    QObject::connect(kind_combo, &QComboBox::currentIndexChanged, this, [this] { update_row(); });
    QObject::connect(bind_address_entry, &QLineEdit::textChanged, this, [this] { update_row(); });
    update_row();
}

QString TunnelForwardRow::shown_kind(const std::string& stored_kind) {
    for (const auto& [shown, stored] : KINDS)
        if (stored_kind == stored) return QString::fromUtf8(shown);
    // A stored kind that KINDS lacks is shown as it is, not as an empty text.
    return QString::fromStdString(stored_kind);
}

QString TunnelForwardRow::bind_text(const std::string& address, int port) {
    return QStringLiteral("%1:%2").arg(QString::fromStdString(address)).arg(port);
}

QString TunnelForwardRow::target_text(const StoredTunnel& t) {
    return t.kind == "dynamic" ? QStringLiteral("SOCKS5") : bind_text(t.target_host, t.target_port);
}

void TunnelForwardRow::add_trailing(QWidget* widget) {
    last_line_->addWidget(widget);
}

void TunnelForwardRow::update_row() {
    const bool dynamic = kind_combo->currentIndex() == 2;
    target_host_entry->setVisible(!dynamic);
    target_port_entry->setVisible(!dynamic);
    warning_label->setText(bind_address_entry->text().trimmed() == QStringLiteral("0.0.0.0")
                               ? ANY_ADDRESS_WARNING
                               : QString());
}

void TunnelForwardRow::show_problem(const QString& text) {
    warning_label->setText(text);
}

// Checks stop at the first failure, so with both ports wrong only the bind port is reported.
// Success leaves the warning line alone; an older reason goes when clear_taken or an edit of the
// kind or address runs update_row.
std::optional<StoredTunnel> TunnelForwardRow::read() {
    StoredTunnel t;
    // A combo box without a selection has index -1, which the clamp turns into 0, "local".
    t.kind = KINDS[std::clamp(kind_combo->currentIndex(), 0, 2)].second;
    t.bind_address = bind_address_entry->text().trimmed().toStdString();
    if (t.bind_address.empty()) t.bind_address = "127.0.0.1";
    // Bind port 0 is accepted, while the target port below must be at least 1.
    const auto bind_port = port_of(bind_port_entry->text(), 0);
    if (!bind_port) {
        show_problem(QStringLiteral("Bind port must be a number from 0 to 65535."));
        return std::nullopt;
    }
    t.bind_port = *bind_port;
    // The hidden target fields may still hold text typed for another kind, so a dynamic forward
    // neither checks nor stores it.
    if (t.kind != "dynamic") {
        t.target_host = target_host_entry->text().trimmed().toStdString();
        const auto target_port = port_of(target_port_entry->text(), 1);
        if (t.target_host.empty() || !target_port) {
            show_problem(
                QStringLiteral("Target host and a target port from 1 to 65535 are required."));
            return std::nullopt;
        }
        t.target_port = *target_port;
    }
    return t;
}

void TunnelForwardRow::clear_taken() {
    bind_port_entry->clear();
    target_host_entry->clear();
    target_port_entry->clear();
    // Clearing the ports and target sends no signal that update_row listens to, so it is called
    // here to remove an old reason and, as the bind address stays, to show its warning again.
    update_row();
}
