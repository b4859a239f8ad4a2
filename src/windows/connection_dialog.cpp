/*
 * Builds the connection dialog and turns what it shows into a connection record. The constructor
 * lays out the saved tree, the protocol forms and the buttons, loads the saved connections and
 * then selects SSH. protocol_var and ssh_login_method hold the state: the handlers set them first,
 * then call _on_protocol_select or toggle_ssh_fields to make the widgets match, and build_record
 * reads them to decide which fields to collect. Connect sends either a short record for the
 * selected alias or the one from build_record to the callback and closes; a failed check leaves
 * the dialog open.
 */
#include "windows/connection_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <filesystem>

#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "core/ssh_config.h"
#include "protocols/reachability_probe.h"
#include "windows/connect_via_choice.h"
#include "windows/session_log_choice.h"
#include "windows/tunnel_forwards_editor.h"

namespace {

// This text stands in the serial form itself; kSerialMissing is for the message box that
// build_record opens when a serial record is asked for anyway.
const QString kSerialNotice = QStringLiteral(
    "Serial (COM) connections are not available: the serial-port library (Qt Serial Port) "
    "was not found. Install it to use this feature.");
const QString kSerialMissing = QStringLiteral(
    "The serial-port library (Qt Serial Port) is not installed, so serial (COM) connections "
    "cannot be made. Install it to use this feature.");

QString default_serial_device() {
#ifdef Q_OS_WIN
    return QStringLiteral("COM1");
#else
    return QStringLiteral("/dev/ttyUSB0");
#endif
}

// toStdString encodes as UTF-8, so host names, paths and passwords outside ASCII keep their
// characters in the record.
std::string u8(const QString& s) {
    return s.toStdString();
}

// The four colours fill the places in order: %1 background, %2 text and highlights, %3 input
// fields, %4 secondary parts. The font rule is added after arg() has run, so a percent sign in it
// would not be taken for a place.
QString dialog_style() {
    return QStringLiteral(
               "QDialog, QFrame { background: %1; }"
               "QLabel { color: %2; background: %1; }"
               "QLineEdit { background: %3; color: %2; border: none; padding: 1px;"
               " selection-background-color: %2; selection-color: %1; }"
               "QRadioButton, QCheckBox { color: %4; background: %1; }"
               "QRadioButton::indicator, QCheckBox::indicator { width: 11px; height: 11px;"
               " background: %3; border: 1px solid %4; }"
               "QRadioButton::indicator { border-radius: 6px; }"
               "QRadioButton::indicator:checked, QCheckBox::indicator:checked { background: %2; }"
               "QGroupBox { background: %1; border: 2px groove %4; margin-top: 8px;"
               " padding-top: 4px; }"
               "QGroupBox::title { color: %2; subcontrol-origin: margin; left: 8px;"
               " padding: 0 3px; }"
               "QComboBox { background: %3; color: %2; border: none; padding: 1px 4px; }"
               "QComboBox QAbstractItemView { background: %3; color: %2;"
               " selection-background-color: %2; selection-color: %1; }"
               "QPushButton { background: %4; color: white; border: none; padding: 2px 8px; }")
               .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, BUTTON_COLOR, SECONDARY_COLOR) +
           app_font_rule(FONT_SIZE);
}

// wrap is a width in pixels, not a count of characters. Word wrap needs this limit to break the
// long warnings inside the fixed-width dialog.
QLabel* warning_label(const QString& text, const char* colour, int wrap, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setMaximumWidth(wrap);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return l;
}

}  // namespace

// The dialog deletes itself on close, so it has to be created with new. It keeps credentials as a
// plain pointer and does not free it, so the caller must keep that object alive while the dialog
// uses it.
ConnectionDialog::ConnectionDialog(QWidget* master, ConnectCallback callback,
                                   CredentialsManager* credentials)
    : QDialog(master), on_connect_callback(std::move(callback)), cred_manager(credentials) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("New Connection"));
    setFixedSize(500, 520);
    setModal(true);
    const auto logo = resource_path("logo.ico");
    if (std::filesystem::exists(logo)) setWindowIcon(QIcon(qs(logo.string())));
    // Set before the forms are built, because build_ssh_form measures a digit in this font to size
    // the port box and the browse button.
    setFont(app_font(FONT_SIZE));
    setStyleSheet(dialog_style());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(0);
    layout->addWidget(build_saved_frame());
    layout->addSpacing(10);
    layout->addWidget(build_details_frame());
    layout->addSpacing(15);

    status_label = new QLabel(this);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(CPU_WARN_COLOR));
    layout->addWidget(status_label);
    layout->addSpacing(5);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(5);
    copy_alias_button = new QPushButton(QStringLiteral("Copy to Saved Connections"), this);
    copy_alias_button->setAutoDefault(false);
    copy_alias_button->setVisible(false);  // while an "SSH config" alias is selected
    actions->addWidget(copy_alias_button);
    QObject::connect(copy_alias_button, &QPushButton::clicked, this,
                     [this] { copy_alias_to_saved(); });
    actions->addStretch(1);
    save_button = new QPushButton(QStringLiteral("Save"), this);
    connect_button = new QPushButton(QStringLiteral("Connect"), this);
    connect_button->setFont(app_font(10, true));
    connect_button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; padding: 4px 14px; }")
            .arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    // QDialog makes its push buttons auto-default. With that off, Enter in a text field does not
    // press Save or Connect.
    for (auto* b : {save_button, connect_button}) {
        b->setAutoDefault(false);
        actions->addWidget(b);
    }
    layout->addLayout(actions);
    layout->addStretch(1);
    QObject::connect(connect_button, &QPushButton::clicked, this, [this] { connect(); });
    QObject::connect(save_button, &QPushButton::clicked, this, [this] { save_connection(); });

    load_saved_connections();
    protocol_var = QStringLiteral("SSH");
    // Needs every form, warning label and caption to exist already, since it ends in
    // _on_protocol_select, which shows or hides them all. Until this call the protocol frames are
    // hidden.
    select_protocol_value(protocol_var);

    place_dialog(master);
    show();
}

ConnectionDialog::~ConnectionDialog() = default;

void ConnectionDialog::place_dialog(QWidget* master) {
    if (!master) return;
    // Centred on the owner; halves rounded down as integer division does.
    const auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    // 250 and 260 are half of the fixed 500 by 520 size, so they must change together with
    // setFixedSize. A master at x 100 with a width of 1001 gives 100 + 500 - 250 = 350.
    move(master->x() + floor_half(master->width()) - 250,
         master->y() + floor_half(master->height()) - 260);
}

// The forms share one grid cell in row 1, and the session log and terminal choices sit in row 2
// beneath them. Hidden widgets take no space in a layout, so only the form made visible by
// _on_protocol_select counts.
QWidget* ConnectionDialog::build_details_frame() {
    auto* box = new QGroupBox(QStringLiteral("Connection Details"), this);
    details_grid_ = new QGridLayout(box);
    details_grid_->setContentsMargins(8, 8, 8, 8);
    details_grid_->setHorizontalSpacing(5);
    details_grid_->setVerticalSpacing(8);
    details_grid_->setColumnStretch(1, 1);
    protocol_combobox = new QComboBox(box);
    details_grid_->addWidget(caption_label(QStringLiteral("Protocol:"), protocol_combobox, box), 0,
                             0);
    protocol_combobox->addItems({QStringLiteral("SSH"), QStringLiteral("Telnet"),
                                 QStringLiteral("FTP/FTPS"), QStringLiteral("Serial (COM)")});
    details_grid_->addWidget(protocol_combobox, 0, 1);
    // activated fires only when the user picks an item, not on setCurrentIndex. Code that changes
    // the protocol must therefore go through select_protocol_value, or protocol_var and the
    // visible form fall out of step with the combo.
    QObject::connect(protocol_combobox, &QComboBox::activated, this, [this](int index) {
        protocol_var = protocol_combobox->itemText(index);
        _on_protocol_select();
    });

    // These keys must match the combo's item texts letter for letter, because _on_protocol_select
    // compares them with protocol_var. A key that differs would leave its protocol without a
    // visible form.
    protocol_frames[QStringLiteral("SSH")] = build_ssh_form();
    protocol_frames[QStringLiteral("Telnet")] = build_telnet_form();
    protocol_frames[QStringLiteral("FTP/FTPS")] = build_ftp_form();
    protocol_frames[QStringLiteral("Serial (COM)")] = build_serial_form();
    for (auto& [name, frame] : protocol_frames) {
        frame->setParent(box);
        details_grid_->addWidget(frame, 1, 0, 1, 2, Qt::AlignTop);
        frame->hide();
    }
    // One choice for the three kinds that log; FTP has no terminal to log.
    session_log_combobox = session_log_choice::make_combo(box);
    session_log_caption_ = caption_label(QStringLiteral("Session log:"), session_log_combobox, box);
    details_grid_->addWidget(session_log_caption_, 2, 0);
    // The terminal choice shares the row, so the SSH form keeps its height.
    auto* log_row = new QWidget(box);
    auto* log_box = new QHBoxLayout(log_row);
    log_box->setContentsMargins(0, 0, 0, 0);
    log_box->setSpacing(5);
    log_box->addWidget(session_log_combobox);
    terminal_combobox = new QComboBox(log_row);
    // chosen_terminal_mode compares the chosen text with "Full", so renaming that item here
    // without changing it there would make the choice read as Line.
    terminal_combobox->addItems({QStringLiteral("Line"), QStringLiteral("Full")});
    terminal_combobox->setCurrentIndex(0);
    terminal_caption_ = caption_label(QStringLiteral("Terminal:"), terminal_combobox, log_row);
    terminal_combobox->setAccessibleName(QStringLiteral("Terminal"));
    log_box->addSpacing(10);
    log_box->addWidget(terminal_caption_);
    log_box->addWidget(terminal_combobox);
    log_box->addStretch(1);
    details_grid_->addWidget(log_row, 2, 1);
    return box;
}

QFrame* ConnectionDialog::build_ssh_form() {
    auto* f = new QFrame(this);
    auto* g = new QGridLayout(f);
    g->setContentsMargins(0, 0, 0, 0);
    g->setVerticalSpacing(2);
    g->setHorizontalSpacing(5);
    g->setColumnStretch(2, 1);
    const int char_width = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0'));

    ssh_host_entry = new QLineEdit(f);
    ssh_port_entry = new QLineEdit(QStringLiteral("22"), f);
    // Room for ten digits plus 6 pixels, so the box grows with the font: a digit 8 pixels wide
    // gives 8 * 10 + 6 = 86.
    ssh_port_entry->setFixedWidth(char_width * 10 + 6);
    ssh_user_entry = new QLineEdit(f);
    ssh_password_entry = new QLineEdit(f);
    ssh_password_entry->setEchoMode(QLineEdit::Password);
    ssh_key_path_entry = new QLineEdit(f);
    ssh_passphrase_entry = new QLineEdit(f);
    ssh_passphrase_entry->setEchoMode(QLineEdit::Password);
    ssh_password_radio = new QRadioButton(QStringLiteral("Password"), f);
    ssh_key_radio = new QRadioButton(QStringLiteral("Private Key"), f);
    ssh_password_radio->setChecked(true);
    ssh_browse_button = new QPushButton(QStringLiteral("..."), f);
    ssh_browse_button->setFixedWidth(char_width * 3 + 8);
    set_accessible_name(ssh_browse_button, QStringLiteral("Browse for private key"));
    ssh_password_caption_ = caption_label(QStringLiteral("Password:"), ssh_password_entry, f);
    ssh_key_path_caption_ = caption_label(QStringLiteral("Key Path:"), ssh_key_path_entry, f);
    ssh_passphrase_caption_ = caption_label(QStringLiteral("Passphrase:"), ssh_passphrase_entry, f);

    g->addWidget(caption_label(QStringLiteral("Host/IP:"), ssh_host_entry, f), 0, 0);
    g->addWidget(ssh_host_entry, 0, 1, 1, 3);
    g->addWidget(caption_label(QStringLiteral("Port:"), ssh_port_entry, f), 1, 0);
    g->addWidget(ssh_port_entry, 1, 1, 1, 3, Qt::AlignLeft);
    g->addWidget(caption_label(QStringLiteral("Username:"), ssh_user_entry, f), 2, 0);
    g->addWidget(ssh_user_entry, 2, 1, 1, 3);
    g->addWidget(ssh_password_radio, 3, 0);
    g->addWidget(ssh_password_caption_, 3, 1);
    g->addWidget(ssh_password_entry, 3, 2);
    g->addWidget(ssh_key_radio, 4, 0);
    g->addWidget(ssh_key_path_caption_, 4, 1);
    g->addWidget(ssh_key_path_entry, 4, 2);
    g->addWidget(ssh_browse_button, 4, 3);
    g->addWidget(ssh_passphrase_caption_, 5, 1);
    g->addWidget(ssh_passphrase_entry, 5, 2);
    ssh_forwards_editor = new TunnelForwardsEditor(f);
    g->addWidget(caption_label(QStringLiteral("Forwards:"), ssh_forwards_editor->list, f), 6, 0,
                 Qt::AlignTop);
    g->addWidget(ssh_forwards_editor, 6, 1, 1, 3);
    // The entries are made before their radio buttons; Tab follows the rows.
    QWidget* const visual_order[] = {ssh_host_entry,     ssh_port_entry,     ssh_user_entry,
                                     ssh_password_radio, ssh_password_entry, ssh_key_radio,
                                     ssh_key_path_entry, ssh_browse_button,  ssh_passphrase_entry};
    // Each call places the second widget directly after the first, so the pairs have to be linked
    // from the top down for the chain to hold.
    for (size_t i = 1; i < std::size(visual_order); ++i)
        setTabOrder(visual_order[i - 1], visual_order[i]);

    // clicked comes from the user's press and not from setChecked, so the setChecked calls in
    // toggle_ssh_fields do not run these handlers again.
    QObject::connect(ssh_password_radio, &QRadioButton::clicked, this, [this] {
        ssh_login_method = QStringLiteral("password");
        toggle_ssh_fields();
    });
    QObject::connect(ssh_key_radio, &QRadioButton::clicked, this, [this] {
        ssh_login_method = QStringLiteral("key");
        toggle_ssh_fields();
    });
    QObject::connect(ssh_browse_button, &QPushButton::clicked, this,
                     [this] { browse_key(ssh_key_path_entry); });
    build_ssh_jump_rows(g, f);
    // Brings the fields in line with the initial method, "password", which hides the key widgets.
    // It follows build_ssh_jump_rows so that the agent button exists by then.
    toggle_ssh_fields();
    return f;
}

void ConnectionDialog::build_ssh_jump_rows(QGridLayout* g, QFrame* f) {
    ssh_agent_radio = new QRadioButton(QStringLiteral("SSH agent"), f);
    g->addWidget(ssh_agent_radio, 6, 0);
    ssh_via_combo = connect_via_choice::make_combo(f);
    g->addWidget(caption_label(QStringLiteral("Connect via:"), ssh_via_combo, f), 7, 0);
    g->addWidget(ssh_via_combo, 7, 1, 1, 3);
    // Carries on the Tab chain that build_ssh_form ended at the passphrase, so this method has to
    // run after that chain is made.
    setTabOrder(ssh_passphrase_entry, ssh_agent_radio);
    setTabOrder(ssh_agent_radio, ssh_via_combo);
    QObject::connect(ssh_agent_radio, &QRadioButton::clicked, this, [this] {
        ssh_login_method = QStringLiteral("agent");
        toggle_ssh_fields();
    });
}

void ConnectionDialog::fill_ssh_via_choices() {
    // The labels come from credentials_data as it stands now, so a change to the saved connections
    // shows in the list only after another call.
    connect_via_choice::fill(ssh_via_combo, connect_via_choice::saved_ssh_labels(credentials_data));
}

std::optional<connect_via::Via> ConnectionDialog::ssh_via_choice() {
    auto via = connect_via_choice::chosen(ssh_via_combo);
    // "None" still yields a Via, one of the default kind. Only text that cannot be read yields
    // nullopt, so callers can tell a bad entry from a direct connection by testing the optional.
    if (!via) show_status(connect_via_choice::INVALID);
    return via;
}

void ConnectionDialog::show_ssh_via(const ConnectionDetails& entry) {
    if (!ssh_via_combo) return;
    const auto via = connect_via::read(entry);
    // Falling back to "None" when read gives nothing also clears the choice left by an entry shown
    // earlier, which would otherwise go into the next record.
    ssh_via_combo->setCurrentText(via ? connect_via_choice::text_of(*via) : connect_via_choice::NONE);
}

QFrame* ConnectionDialog::build_telnet_form() {
    auto* f = new QFrame(this);
    auto* g = new QGridLayout(f);
    g->setContentsMargins(0, 0, 0, 0);
    g->setVerticalSpacing(5);
    g->setColumnStretch(1, 1);
    telnet_host_entry = new QLineEdit(f);
    telnet_port_entry = new QLineEdit(QStringLiteral("23"), f);
    g->addWidget(caption_label(QStringLiteral("Host:"), telnet_host_entry, f), 0, 0);
    g->addWidget(telnet_host_entry, 0, 1);
    g->addWidget(caption_label(QStringLiteral("Port:"), telnet_port_entry, f), 1, 0);
    g->addWidget(telnet_port_entry, 1, 1);
    telnet_warning_label = warning_label(
        QStringLiteral("\u26A0\uFE0F WARNING: Telnet is an insecure protocol. Passwords are sent "
                       "in clear text."),
        INSECURE_WARN_COLOR, 450, f);
    g->addWidget(telnet_warning_label, 2, 0, 1, 2);
    return f;
}

QFrame* ConnectionDialog::build_ftp_form() {
    auto* f = new QFrame(this);
    auto* g = new QGridLayout(f);
    g->setContentsMargins(0, 0, 0, 0);
    g->setVerticalSpacing(5);
    g->setColumnStretch(1, 1);
    ftp_host_entry = new QLineEdit(f);
    ftp_port_entry = new QLineEdit(QStringLiteral("21"), f);
    ftp_user_entry = new QLineEdit(f);
    ftp_pass_entry = new QLineEdit(f);
    ftp_pass_entry->setEchoMode(QLineEdit::Password);
    const std::pair<const char*, QLineEdit*> rows[] = {{"Host:", ftp_host_entry},
                                                       {"Port:", ftp_port_entry},
                                                       {"Username:", ftp_user_entry},
                                                       {"Password:", ftp_pass_entry}};
    int r = 0;
    // The four pairs fill rows 0 to 3. The check box and the warning below use the fixed rows 4
    // and 5, so a new pair here means moving both down.
    for (const auto& [caption, entry] : rows) {
        g->addWidget(caption_label(QString::fromUtf8(caption), entry, f), r, 0);
        g->addWidget(entry, r, 1);
        ++r;
    }
    ftp_secure_check = new QCheckBox(QStringLiteral("Use FTPS (Secure)"), f);
    // FTPS is on until the user clears it; build_record stores the state as the "secure" flag.
    ftp_secure_check->setChecked(true);
    g->addWidget(ftp_secure_check, 4, 1, Qt::AlignLeft);
    ftp_warning_label = warning_label(
        QStringLiteral("\u26A0\uFE0F WARNING: Standard FTP is insecure. Use FTPS if possible."),
        INSECURE_WARN_COLOR, 450, f);
    g->addWidget(ftp_warning_label, 5, 0, 1, 2);
    return f;
}

QFrame* ConnectionDialog::build_serial_form() {
    auto* f = new QFrame(this);
    auto* g = new QGridLayout(f);
    g->setContentsMargins(0, 0, 0, 0);
    g->setVerticalSpacing(5);
    g->setColumnStretch(1, 1);
    // In the other branch serial_port_entry and serial_baud_entry stay null, so code that reads
    // them has to test first, as build_record does.
    if (SERIAL_AVAILABLE) {
        serial_port_entry = new QLineEdit(default_serial_device(), f);
        serial_baud_entry = new QLineEdit(QStringLiteral("9600"), f);
        g->addWidget(caption_label(QStringLiteral("Port:"), serial_port_entry, f), 0, 0);
        g->addWidget(serial_port_entry, 0, 1);
        g->addWidget(caption_label(QStringLiteral("Baud Rate:"), serial_baud_entry, f), 1, 0);
        g->addWidget(serial_baud_entry, 1, 1);
    } else {
        serial_notice_label = warning_label(kSerialNotice, CPU_WARN_COLOR, 400, f);
        g->addWidget(serial_notice_label, 0, 0, 1, 2);
    }
    return f;
}

// ssh_login_method decides and the widgets follow, so set it before calling this. Fields that get
// hidden keep their text, and switching back shows it again; build_record leaves out whatever does
// not belong to the chosen method.
void ConnectionDialog::toggle_ssh_fields() {
    // Anything but "password" and "agent" counts as a key login, as Connect reads it.
    const bool by_password = ssh_login_method == QStringLiteral("password");
    const bool by_agent = ssh_login_method == QStringLiteral("agent");
    const bool by_key = !by_password && !by_agent;
    // The three buttons share a parent and are therefore exclusive. Unchecking the one that is
    // checked has no effect by itself; it is cleared when another is set to true. Going from
    // password to key, the first call changes nothing and the second switches both.
    ssh_password_radio->setChecked(by_password);
    ssh_key_radio->setChecked(by_key);
    // The agent button is made later than the other two, in build_ssh_jump_rows, and is null until
    // then.
    if (ssh_agent_radio) ssh_agent_radio->setChecked(by_agent);
    ssh_password_caption_->setVisible(by_password);
    ssh_password_entry->setVisible(by_password);
    for (QWidget* w :
         {static_cast<QWidget*>(ssh_key_path_caption_), static_cast<QWidget*>(ssh_key_path_entry),
          static_cast<QWidget*>(ssh_browse_button), static_cast<QWidget*>(ssh_passphrase_caption_),
          static_cast<QWidget*>(ssh_passphrase_entry)})
        w->setVisible(by_key);
}

// The way to change the protocol from code: it sets protocol_var and the combo, then calls
// _on_protocol_select itself because setCurrentIndex does not emit activated. A value such as "X"
// gives index -1, appears as the placeholder, hides all four forms, and makes build_record end in
// "Not Implemented".
void ConnectionDialog::select_protocol_value(const QString& value) {
    protocol_var = value;
    const int index = protocol_combobox->findText(value);
    // A value outside the four (from a saved entry) is shown, but has no form.
    protocol_combobox->setPlaceholderText(index < 0 ? value : QString());
    protocol_combobox->setCurrentIndex(index);
    _on_protocol_select();
}

// Matches the visible widgets to protocol_var, which must be set first. For "Telnet" it shows the
// Telnet frame and its warning, hides the other three frames and offers the terminal choice. It
// clears no field, so typed text and the shared log and terminal choices survive a change of
// protocol.
void ConnectionDialog::_on_protocol_select() {
    telnet_warning_label->hide();
    ftp_warning_label->hide();
    for (auto& [name, frame] : protocol_frames) frame->setVisible(name == protocol_var);
    const bool logs = session_log_choice::applies_to(protocol_var);
    session_log_caption_->setVisible(logs);
    session_log_combobox->setVisible(logs);
    // The kinds with a terminal; FTP has none.
    const bool full = protocol_var == QStringLiteral("SSH") ||
                      protocol_var == QStringLiteral("Telnet") ||
                      protocol_var == QStringLiteral("Serial (COM)");
    terminal_caption_->setVisible(full);
    terminal_combobox->setVisible(full);
    if (protocol_var == QStringLiteral("Telnet")) telnet_warning_label->show();
    if (protocol_var == QStringLiteral("FTP/FTPS")) ftp_warning_label->show();
}

void ConnectionDialog::browse_key(QLineEdit* entry) {
    const QString path = dialogs::choose_open_file(this, QStringLiteral("Select Private Key"));
    // An empty path leaves the entry alone, so a key path that is already there is not wiped.
    if (!path.isEmpty() && entry) entry->setText(path);
}

TerminalMode ConnectionDialog::chosen_terminal_mode() const {
    return terminal_combobox->currentText() == QStringLiteral("Full") ? TerminalMode::Full
                                                                      : TerminalMode::Line;
}

void ConnectionDialog::show_status(const QString& text) {
    status_label->setText(text);
}

// Checks the fields of the current protocol and stops at the first one that fails, returning
// nullopt so that the dialog stays open for correction. It only reads the widgets; each branch
// writes the keys its protocol needs, so text left in another protocol's form does not reach the
// record.
std::optional<ConnectionDetails> ConnectionDialog::build_record() {
    const QString protocol = protocol_var;
    ConnectionDetails r = ConnectionDetails::object();
    // Port fields: empty means the protocol's default; anything else must be a
    // whole number (its range is the session's concern).
    auto port_of = [this](const QLineEdit* e, long long fallback) -> std::optional<long long> {
        // An empty box gives the caller's default: 22 for SSH, 23 for Telnet, 21 for FTP. A text
        // that is no number sets the message here, so callers simply return.
        if (e->text().isEmpty()) return fallback;
        auto n = read_whole_number(u8(e->text()));
        if (!n) show_status(QStringLiteral("Port must be a number."));
        return n;
    };
    if (protocol == QStringLiteral("SSH")) {
        const QString host = ssh_host_entry->text(), user = ssh_user_entry->text();
        if (host.isEmpty() || user.isEmpty()) {
            show_status(QStringLiteral("Host and Username are required."));
            return std::nullopt;
        }
        auto port = port_of(ssh_port_entry, 22);
        if (!port) return std::nullopt;
        // Read before the record is filled; ssh_via_choice has already shown the reason when it
        // gives nullopt, so no second message is needed.
        const auto via = ssh_via_choice();
        if (!via) return std::nullopt;
        r["protocol"] = "SSH";
        r["host"] = u8(host);
        r["user"] = u8(user);
        r["port"] = *port;
        r["method"] = u8(ssh_login_method);
        // Only the chosen method's secrets are stored: "password" adds pass, "agent" adds nothing,
        // and any other value adds the key path and passphrase. This split has to agree with the
        // one in toggle_ssh_fields, or hidden fields would be saved.
        if (ssh_login_method == QStringLiteral("password")) {
            r["pass"] = u8(ssh_password_entry->text());
        } else if (ssh_login_method != QStringLiteral("agent")) {
            r["key_path"] = u8(ssh_key_path_entry->text());
            r["key_passphrase"] = u8(ssh_passphrase_entry->text());
        }
        r["label"] = ssh_label(u8(user), u8(host), *port);
        set_detail_session_log(r, session_log_choice::chosen(session_log_combobox));
        set_detail_terminal_mode(r, chosen_terminal_mode());
        set_detail_tunnels(r, ssh_forwards_editor->forwards());
        // What is handed on is the result of with_via, not r itself, so every other field must be
        // set before this call.
        return connect_via::with_via(r, *via);
    }
    if (protocol == QStringLiteral("Telnet")) {
        const QString host = telnet_host_entry->text();
        if (host.isEmpty()) {
            show_status(QStringLiteral("Host is required."));
            return std::nullopt;
        }
        auto port = port_of(telnet_port_entry, 23);
        if (!port) return std::nullopt;
        r["protocol"] = "Telnet";
        r["host"] = u8(host);
        r["port"] = *port;
        r["label"] = telnet_label(u8(host), *port);
        set_detail_session_log(r, session_log_choice::chosen(session_log_combobox));
        set_detail_terminal_mode(r, chosen_terminal_mode());
        return r;
    }
    if (protocol == QStringLiteral("FTP/FTPS")) {
        const QString host = ftp_host_entry->text();
        if (host.isEmpty()) {
            show_status(QStringLiteral("Host is required."));
            return std::nullopt;
        }
        auto port = port_of(ftp_port_entry, 21);
        if (!port) return std::nullopt;
        // Unlike SSH, only the host is required here; an empty user name or password goes into the
        // record as an empty string.
        const std::string user = u8(ftp_user_entry->text());
        r["protocol"] = "FTP/FTPS";
        r["host"] = u8(host);
        r["port"] = *port;
        r["user"] = user;
        r["pass"] = u8(ftp_pass_entry->text());
        r["secure"] = ftp_secure_check->isChecked();
        // The port is not part of this label, so two FTP records that differ only in their port
        // get the same one.
        r["label"] = ftp_label(user, u8(host));
        return r;
    }
    if (protocol == QStringLiteral("Serial (COM)")) {
        // The missing library is reported in a message box, not the status line. The pointer test
        // also guards the reads below, since the entries exist only if the form was built with
        // serial support.
        if (!SERIAL_AVAILABLE || !serial_port_entry) {
            dialogs::error(this, QStringLiteral("Missing Library"), kSerialMissing);
            return std::nullopt;
        }
        const QString device = serial_port_entry->text();
        if (device.isEmpty()) {
            show_status(QStringLiteral("Port is required."));
            return std::nullopt;
        }
        // Starts at the value the form is prefilled with, so clearing the box means 9600 and not
        // an error, while "115200" replaces it.
        std::optional<long long> baud = 9600;
        if (!serial_baud_entry->text().isEmpty())
            baud = read_whole_number(u8(serial_baud_entry->text()));
        if (!baud) return std::nullopt;  // stays open without a message
        r["protocol"] = "Serial (COM)";
        // A serial device is a text and has its own key, port_path; "port" holds a number in the
        // other three kinds of record.
        r["port_path"] = u8(device);
        r["baud"] = *baud;
        r["label"] = serial_label(u8(device), *baud);
        set_detail_session_log(r, session_log_choice::chosen(session_log_combobox));
        set_detail_terminal_mode(r, chosen_terminal_mode());
        return r;
    }
    // Reached when protocol_var is none of the four known names, which select_protocol_value
    // allows for a saved entry of another kind.
    dialogs::info(this, QStringLiteral("Not Implemented"),
                  QStringLiteral("Connection for '%1' is not implemented yet.").arg(protocol));
    return std::nullopt;
}

// This member hides QObject::connect inside the class, which is why the signal connections in this
// code are written with the QObject:: prefix.
void ConnectionDialog::connect() {
    // A selected alias bypasses the form: nothing in it is checked or copied, and the record holds
    // just the protocol, the label and the alias. With another protocol chosen the alias is
    // ignored and the form is used as usual.
    if (selected_alias && protocol_var == QStringLiteral("SSH")) {
        // Whatever OpenSSH would use for it, read when the session connects.
        ConnectionDetails r = ConnectionDetails::object();
        r["protocol"] = "SSH";
        r["label"] = *selected_alias;
        r[ssh_config::RECORD_ALIAS_KEY] = *selected_alias;
        if (on_connect_callback) on_connect_callback(r);
        close();
        return;
    }
    auto record = build_record();
    if (!record) return;
    // Calling an empty std::function throws, hence the test. The callback runs before close(),
    // while the dialog still exists, and gets a reference to a local record, so it must copy
    // whatever it wants to keep.
    if (on_connect_callback) on_connect_callback(*record);
    close();
}
