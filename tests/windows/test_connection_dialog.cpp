// The New Connection dialog's forms and Connect, driven through the real
// widgets offscreen.
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "test_connection_dialog_fixture.h"
#include "windows/save_connection_dialog.h"

namespace {
using conntest::DialogTest;
using conntest::entry;

using conntest::field;

// One user action on the form, run in list order. For a field name, text replaces what the field
// holds, so an empty text wipes a default such as port 22. The three click targets ignore text.
// Any other target is looked up by field(), whose map throws on an unknown name.
struct Step {
    std::string target;  // a field name, or "click:<button>"
    std::string text;
};

// One run of the form and what must come of it. An empty record selects the refusal checks, and
// status is then compared exactly. When both are empty, as in serial_baud_fast_is_silent, Connect
// must hand over nothing, show no message and leave the dialog open. status is not read when a
// record is expected.
struct ConnectCase {
    std::string name;
    QString protocol;
    std::vector<Step> steps;
    QString status;      // the validation message when the form is refused
    std::string record;  // the record handed over, as ordered JSON text; empty: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConnectCase. Failure output then shows the case name instead of a dump of the struct's bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

// DialogTest already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base. Each case gets its own fixture, with its own
// HOME, owner window and empty connected list.
class ConnectValidation : public DialogTest, public ::testing::WithParamInterface<ConnectCase> {};

// Plays the steps of one case on a new dialog, presses Connect, then takes one of two branches
// depending on whether the case expects a record. The fixture's callback appends each record
// handed over to connected, which is how the test sees the result.
TEST_P(ConnectValidation, RefusesWithItsMessageOrHandsOverTheRecord) {
    const auto& c = GetParam();
    open();
    // The protocol comes before the steps because it decides which form is shown. An ASSERT inside
    // this helper or type_into leaves just the helper: the failure is recorded, but the test body
    // runs on.
    choose_protocol(c.protocol);
    for (const auto& s : c.steps) {
        // The click targets are sorted out before the field look-up, since they are not keys of
        // the map in field().
        if (s.target == "click:key") {
            QTest::mouseClick(dialog->ssh_key_radio, Qt::LeftButton);
        } else if (s.target == "click:password") {
            QTest::mouseClick(dialog->ssh_password_radio, Qt::LeftButton);
        } else if (s.target == "click:ftps") {
            QTest::mouseClick(dialog->ftp_secure_check, Qt::LeftButton);
        } else {
            type_into(field(dialog, s.target), QString::fromStdString(s.text));
        }
    }
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);

    // The status text is read before dialog_gone() is called, because that call runs pending
    // deferred deletes and could destroy the dialog along with its label.
    if (c.record.empty()) {
        EXPECT_TRUE(connected.empty());
        EXPECT_EQ(dialog->status_label->text(), c.status);
        // Running the deferred deletes turns the QPointer null if Connect had closed the dialog by
        // mistake. The ASSERT then stops the test before the next line uses the pointer.
        ASSERT_FALSE(dialog_gone());
        EXPECT_TRUE(dialog->isVisible());
        // SetUp emptied the list of asked boxes, so an entry found here was raised during this
        // case.
        EXPECT_TRUE(dialogs::take_asked().empty()) << "validation uses the status line only";
    } else {
        // Exactly one record: a double hand-over fails as well as a missing one. It is an ASSERT
        // because the next line reads element 0.
        ASSERT_EQ(connected.size(), 1u);
        // Parsing and dumping the expected text drops the line breaks and indentation of the raw
        // string. Values still compare by type, so a port of 22 does not match the text "22".
        EXPECT_EQ(connected[0].dump(), ConnectionDetails::parse(c.record).dump());
        EXPECT_TRUE(dialog_gone()) << "the dialog closes after handing over the record";
    }
}

// The rules these cases pin down: host and user are checked before the port, so port "abc" with no
// host reports the host. Blanks count as a host, giving the label "u@   :22", but as a port they
// are refused, while " 2222 " gives 2222. An empty port or baud falls back to 22, 23, 21 or 9600.
// The FTP label leaves out the port and puts "ftp" for an empty user. The lambda makes each name
// part of the test's name, so names must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectValidation,
    ::testing::Values(
        ConnectCase{"ssh_host_and_user_checked_before_port",
                    "SSH",
                    {{"ssh_port", "abc"}},
                    "Host and Username are required.",
                    ""},
        ConnectCase{"ssh_empty_user",
                    "SSH",
                    {{"ssh_host", "h.test"}},
                    "Host and Username are required.",
                    ""},
        ConnectCase{
            "ssh_empty_host", "SSH", {{"ssh_user", "root"}}, "Host and Username are required.", ""},
        ConnectCase{"ssh_port_abc",
                    "SSH",
                    {{"ssh_host", "h.test"}, {"ssh_user", "root"}, {"ssh_port", "abc"}},
                    "Port must be a number.",
                    ""},
        ConnectCase{"ssh_port_blank_only",
                    "SSH",
                    {{"ssh_host", "h.test"}, {"ssh_user", "root"}, {"ssh_port", "  "}},
                    "Port must be a number.",
                    ""},
        ConnectCase{"ssh_blank_host_passes",
                    "SSH",
                    {{"ssh_host", "   "}, {"ssh_user", "u"}, {"ssh_password", "pw"}},
                    "",
                    R"j({"protocol":"SSH","host":"   ","user":"u","port":22,"method":"password",
                        "pass":"pw","label":"u@   :22"})j"},
        ConnectCase{"ssh_empty_port_is_22",
                    "SSH",
                    {{"ssh_host", "h.test"}, {"ssh_user", "root"}, {"ssh_port", ""}},
                    "",
                    R"j({"protocol":"SSH","host":"h.test","user":"root","port":22,
                        "method":"password","pass":"","label":"root@h.test:22"})j"},
        ConnectCase{"ssh_port_with_blanks_around",
                    "SSH",
                    {{"ssh_host", "h.test"}, {"ssh_user", "root"}, {"ssh_port", " 2222 "}},
                    "",
                    R"j({"protocol":"SSH","host":"h.test","user":"root","port":2222,
                        "method":"password","pass":"","label":"root@h.test:2222"})j"},
        ConnectCase{"ssh_key_leaves_typed_password_out",
                    "SSH",
                    {{"ssh_host", "h.test"},
                     {"ssh_user", "root"},
                     {"ssh_password", "secret"},
                     {"click:key", ""},
                     {"ssh_key_path", "/keys/id_ed25519"},
                     {"ssh_passphrase", "pp"}},
                    "",
                    R"j({"protocol":"SSH","host":"h.test","user":"root","port":22,"method":"key",
                        "key_path":"/keys/id_ed25519","key_passphrase":"pp",
                        "label":"root@h.test:22"})j"},
        ConnectCase{"ssh_password_leaves_key_out",
                    "SSH",
                    {{"ssh_host", "h.test"},
                     {"ssh_user", "root"},
                     {"click:key", ""},
                     {"ssh_key_path", "/keys/id_rsa"},
                     {"ssh_passphrase", "pp"},
                     {"click:password", ""},
                     {"ssh_password", "pw"}},
                    "",
                    R"j({"protocol":"SSH","host":"h.test","user":"root","port":22,
                        "method":"password","pass":"pw","label":"root@h.test:22"})j"},
        ConnectCase{"telnet_empty_host", "Telnet", {}, "Host is required.", ""},
        ConnectCase{"telnet_port_abc",
                    "Telnet",
                    {{"telnet_host", "t.test"}, {"telnet_port", "abc"}},
                    "Port must be a number.",
                    ""},
        ConnectCase{"telnet_empty_port_is_23",
                    "Telnet",
                    {{"telnet_host", "t.test"}, {"telnet_port", ""}},
                    "",
                    R"j({"protocol":"Telnet","host":"t.test","port":23,"label":"t.test:23"})j"},
        ConnectCase{"ftp_empty_host", "FTP/FTPS", {}, "Host is required.", ""},
        ConnectCase{"ftp_port_abc",
                    "FTP/FTPS",
                    {{"ftp_host", "f.test"}, {"ftp_port", "abc"}},
                    "Port must be a number.",
                    ""},
        ConnectCase{"ftp_empty_user_and_port",
                    "FTP/FTPS",
                    {{"ftp_host", "f.test"}, {"ftp_port", ""}},
                    "",
                    R"j({"protocol":"FTP/FTPS","host":"f.test","port":21,"user":"","pass":"",
                        "secure":true,"label":"ftp@f.test"})j"},
        ConnectCase{"ftp_plain",
                    "FTP/FTPS",
                    {{"ftp_host", "f.test"},
                     {"ftp_port", "2121"},
                     {"ftp_user", "bob"},
                     {"ftp_pass", "pw"},
                     {"click:ftps", ""}},
                    "",
                    R"j({"protocol":"FTP/FTPS","host":"f.test","port":2121,"user":"bob",
                        "pass":"pw","secure":false,"label":"bob@f.test"})j"},
        ConnectCase{"serial_baud_fast_is_silent",
                    "Serial (COM)",
                    {{"serial_port", "COM1"}, {"serial_baud", "fast"}},
                    "",
                    ""},
        ConnectCase{
            "serial_empty_device", "Serial (COM)", {{"serial_port", ""}}, "Port is required.", ""},
        ConnectCase{"serial_com1",
                    "Serial (COM)",
                    {{"serial_port", "COM1"}, {"serial_baud", "9600"}},
                    "",
                    R"j({"protocol":"Serial (COM)","port_path":"COM1","baud":9600,
                        "label":"COM1 @ 9600"})j"},
        ConnectCase{"serial_empty_baud_is_9600",
                    "Serial (COM)",
                    {{"serial_port", "/dev/ttyS9"}, {"serial_baud", ""}},
                    "",
                    R"j({"protocol":"Serial (COM)","port_path":"/dev/ttyS9","baud":9600,
                        "label":"/dev/ttyS9 @ 9600"})j"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(DialogTest, OpensWithItsDefaultsCentredOnTheOwner) {
    open();
    EXPECT_EQ(dialog->windowTitle(), "New Connection");
    // The position check below rests on this size. The fixture's owner is 1000 x 800, so half the
    // owner less half the dialog is 500 - 250 = 250 across and 400 - 260 = 140 down from the
    // owner's corner. Changing either size means changing those numbers too.
    EXPECT_EQ(dialog->size(), QSize(500, 520));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "not resizable";
    EXPECT_TRUE(dialog->isModal());
    // Placed by its outer frame, as the owner's x() and y() are.
    EXPECT_EQ(dialog->pos(), QPoint(master->x() + 500 - 250, master->y() + 400 - 260));
    EXPECT_EQ(dialog->protocol_var, "SSH");
    EXPECT_EQ(dialog->protocol_combobox->currentText(), "SSH");
    EXPECT_EQ(dialog->ssh_login_method, "password");
    EXPECT_TRUE(dialog->ssh_password_radio->isChecked());
    EXPECT_TRUE(dialog->ftp_secure_check->isChecked());

    // The keys are those of field(), and a new form field has to be added in both places to be
    // checked. The two serial entries exist here because SetUp turns SERIAL_AVAILABLE on; without
    // it their pointers are null and this loop would crash.
    const std::map<std::string, QString> initial = {{"ssh_host", ""},
                                                    {"ssh_port", "22"},
                                                    {"ssh_user", ""},
                                                    {"ssh_password", ""},
                                                    {"ssh_key_path", ""},
                                                    {"ssh_passphrase", ""},
                                                    {"telnet_host", ""},
                                                    {"telnet_port", "23"},
                                                    {"ftp_host", ""},
                                                    {"ftp_port", "21"},
                                                    {"ftp_user", ""},
                                                    {"ftp_pass", ""},
                                                    {"serial_port", "/dev/ttyUSB0"},
                                                    {"serial_baud", "9600"}};
    for (const auto& [name, text] : initial) EXPECT_EQ(field(dialog, name)->text(), text) << name;
    // The two passwords and the key's passphrase must be masked; the host, the user names and the
    // key path must stay readable.
    for (const char* masked : {"ssh_password", "ssh_passphrase", "ftp_pass"})
        EXPECT_EQ(field(dialog, masked)->echoMode(), QLineEdit::Password) << masked;
    for (const char* plain : {"ssh_host", "ssh_user", "ssh_key_path", "ftp_user"})
        EXPECT_EQ(field(dialog, plain)->echoMode(), QLineEdit::Normal) << plain;

    // Password login shows the password field only.
    EXPECT_TRUE(dialog->ssh_password_entry->isVisible());
    // isVisible() is also false when a parent is hidden. The positive check on the password entry
    // therefore proves that the form around it is on screen too, which the negative checks alone
    // would not.
    EXPECT_FALSE(dialog->ssh_key_path_entry->isVisible());
    EXPECT_FALSE(dialog->ssh_passphrase_entry->isVisible());
    EXPECT_FALSE(dialog->ssh_browse_button->isVisible());
    EXPECT_TRUE(dialog->status_label->text().isEmpty());
    // Qt applies style sheet colours when a widget is polished, which can be as late as its first
    // show. Forcing it here makes palette() return the final colour.
    dialog->status_label->ensurePolished();
    EXPECT_EQ(dialog->status_label->palette().color(QPalette::WindowText), QColor(CPU_WARN_COLOR));
}

// Fills the SSH form, walks through the protocols and returns to SSH, so that both the switching
// and the survival of the typed texts are checked on one dialog.
TEST_F(DialogTest, ProtocolSwitchShowsOneFormAndItsWarningAndKeepsTexts) {
    open();
    type_into(dialog->ssh_host_entry, "keep.test");
    type_into(dialog->ssh_user_entry, "alice");
    type_into(dialog->ssh_password_entry, "pw");
    QTest::mouseClick(dialog->ftp_secure_check, Qt::LeftButton);
    QTest::mouseClick(dialog->ftp_secure_check, Qt::LeftButton);
    // The FTP rows below claim that the warning shows even with FTPS ticked, so the test stops
    // here if the box is not ticked.
    ASSERT_TRUE(dialog->ftp_secure_check->isChecked());

    struct Row {
        QString protocol;
        bool telnet_warning;
        bool ftp_warning;
    };
    // FTP/FTPS and SSH come twice, so a form and its warning are also checked on their return. The
    // last row has to be SSH, because the login checks after the loop need the SSH fields visible.
    for (const Row& r : {Row{"Telnet", true, false}, Row{"FTP/FTPS", false, true},
                         Row{"Serial (COM)", false, false}, Row{"SSH", false, false},
                         Row{"FTP/FTPS", false, true}, Row{"SSH", false, false}}) {
        choose_protocol(r.protocol);
        // Looks at every frame for each protocol, so a form left showing from the row before fails
        // as surely as one that does not appear.
        for (const auto& [name, frame] : dialog->protocol_frames)
            EXPECT_EQ(frame->isVisible(), name == r.protocol) << name.toStdString();
        EXPECT_EQ(dialog->telnet_warning_label->isVisible(), r.telnet_warning);
        EXPECT_EQ(dialog->ftp_warning_label->isVisible(), r.ftp_warning)
            << "shown even with FTPS ticked";
    }
    EXPECT_EQ(dialog->telnet_warning_label->text(),
              QString::fromUtf8("\u26A0\uFE0F WARNING: Telnet is an insecure protocol. "
                                "Passwords are sent in clear text."));
    EXPECT_EQ(dialog->ftp_warning_label->text(),
              QString::fromUtf8("\u26A0\uFE0F WARNING: Standard FTP is insecure. Use FTPS if "
                                "possible."));
    EXPECT_EQ(dialog->ssh_host_entry->text(), "keep.test");
    EXPECT_EQ(dialog->ssh_user_entry->text(), "alice");
    EXPECT_EQ(dialog->ssh_password_entry->text(), "pw");

    // The key login swaps the fields and keeps what was typed in the hidden ones.
    QTest::mouseClick(dialog->ssh_key_radio, Qt::LeftButton);
    EXPECT_EQ(dialog->ssh_login_method, "key");
    EXPECT_FALSE(dialog->ssh_password_entry->isVisible());
    EXPECT_TRUE(dialog->ssh_key_path_entry->isVisible());
    EXPECT_TRUE(dialog->ssh_passphrase_entry->isVisible());
    EXPECT_TRUE(dialog->ssh_browse_button->isVisible());
    QTest::mouseClick(dialog->ssh_password_radio, Qt::LeftButton);
    EXPECT_EQ(dialog->ssh_password_entry->text(), "pw");
}

// Walks one dialog through two different refusals, then closes it and opens another on the same
// credentials manager to see that neither texts nor message carry over.
TEST_F(DialogTest, EachMessageReplacesTheLastAndNothingIsRemembered) {
    open();
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    EXPECT_EQ(dialog->status_label->text(), "Host and Username are required.");
    type_into(dialog->ssh_host_entry, "h.test");
    type_into(dialog->ssh_user_entry, "u");
    // Host and user are filled in first, otherwise their message would come up again before the
    // port is looked at. "22x" shows that a number followed by other characters is refused rather
    // than read as 22.
    type_into(dialog->ssh_port_entry, "22x");
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    EXPECT_EQ(dialog->status_label->text(), "Port must be a number.");
    // Closing makes no connection; a new dialog starts from the defaults.
    dialog->close();
    // Waits for the real deletion of the first dialog, since open() points dialog at a new one and
    // the old one could no longer be checked.
    EXPECT_TRUE(dialog_gone());
    EXPECT_TRUE(connected.empty());
    open();
    EXPECT_TRUE(dialog->ssh_host_entry->text().isEmpty());
    EXPECT_EQ(dialog->ssh_port_entry->text(), "22");
    EXPECT_TRUE(dialog->status_label->text().isEmpty());
}

TEST_F(DialogTest, WithoutSerialSupportTheFormHoldsANoticeAndConnectSaysSo) {
    // Has to be set before open(), as the serial form is built with a notice in place of its
    // entries, which stay null. TearDown turns it back on for the tests that follow.
    SERIAL_AVAILABLE = false;
    open();
    choose_protocol("Serial (COM)");
    EXPECT_EQ(dialog->serial_port_entry, nullptr);
    EXPECT_EQ(dialog->serial_baud_entry, nullptr);
    ASSERT_NE(dialog->serial_notice_label, nullptr);
    EXPECT_TRUE(dialog->serial_notice_label->isVisible());
    EXPECT_FALSE(dialog->serial_notice_label->text().isEmpty());
    // Empties the list so that the single entry expected below can come from nothing but the
    // Connect press.
    dialogs::take_asked();
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].title, "Missing Library");
    EXPECT_TRUE(connected.empty());
    EXPECT_FALSE(dialog_gone());
    // The error goes to a box here, unlike the validation messages, so the status line must stay
    // empty.
    EXPECT_TRUE(dialog->status_label->text().isEmpty());
}

TEST_F(DialogTest, AProtocolWithoutAFormIsNotImplemented) {
    // The saved entry is how RDP gets into the dialog: clicking its row sets protocol_var to a
    // name that has no frame. The store is written before open() so that the new dialog has the
    // row to click.
    write_store({{"Lab", {entry({{"label", "desk"}, {"protocol", "RDP"}, {"host", "d.test"}})}}});
    open();
    click_row(row("desk"));
    EXPECT_EQ(dialog->protocol_var, "RDP");
    for (const auto& [name, frame] : dialog->protocol_frames)
        EXPECT_FALSE(frame->isVisible()) << name.toStdString();
    dialogs::take_asked();
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Info);
    EXPECT_EQ(asked[0].title, "Not Implemented");
    EXPECT_EQ(asked[0].text, "Connection for 'RDP' is not implemented yet.");
    EXPECT_TRUE(connected.empty());
    // Choosing a protocol again brings its form back.
    choose_protocol("Telnet");
    EXPECT_TRUE(dialog->protocol_frames.at("Telnet")->isVisible());
}

}  // namespace

// Every text of the dialog, and of the Save Connection dialog it opens, in the
// program's one monospace font, also under an owner with a style sheet (as
// the main window is).
TEST_F(DialogTest, EveryTextIsInTheProgramsMonospaceFont) {
    // The main window carries a style sheet, and one on a parent also affects how Qt styles its
    // children, so the fonts are checked under the same condition. The #owner selector keeps the
    // background rule itself to the owner.
    master->setStyleSheet(QStringLiteral("QWidget#owner{background:%1;}").arg(BACKGROUND_COLOR));
    master->setObjectName(QStringLiteral("owner"));
    ConnectionDialog* d = open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    // Lives on the stack, so it is destroyed when the test body ends, before TearDown closes d.
    SaveConnectionDialog save(d, {"Work"}, "proposed");
    // Unlike exec(), open() returns at once, which lets the test go on and inspect both dialogs
    // together.
    save.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&save));
    // QFontInfo reports the font really used, which may be a substitute for the one asked for.
    // Both sides go through it, so a machine without the preferred font still compares like with
    // like.
    const QString family = QFontInfo(app_font(FONT_SIZE)).family();
    int checked = 0;
    for (QDialog* box : {static_cast<QDialog*>(d), static_cast<QDialog*>(&save)})
        for (QWidget* c : box->findChildren<QWidget*>()) {
            const bool has_text = qobject_cast<QLabel*>(c) || qobject_cast<QAbstractButton*>(c) ||
                                  qobject_cast<QGroupBox*>(c) || qobject_cast<QLineEdit*>(c) ||
                                  qobject_cast<QComboBox*>(c) || qobject_cast<QTreeWidget*>(c);
            // Hidden widgets are skipped, so of the protocol forms just the default SSH one is
            // covered here.
            if (!has_text || !c->isVisible()) continue;
            ++checked;
            const QFontInfo shown(c->font());
            EXPECT_EQ(shown.family().toStdString(), family.toStdString())
                << box->windowTitle().toStdString() << ": " << c->metaObject()->className()
                << " " << c->accessibleName().toStdString();
            // Catches what the family check cannot: if the program's font itself fell back to a
            // proportional one, both families would still match.
            EXPECT_TRUE(shown.fixedPitch()) << c->metaObject()->className();
        }
    // Guards against a loop that passes because it found nothing to check; at least 21 visible
    // widgets must have been compared.
    EXPECT_GT(checked, 20);
    save.reject();
}

// The session-log row fits the fixed 500 x 520 window with the tallest form:
// every shown widget lies inside its parent and the window, and the row
// stays clear of the status line and the buttons below it.
TEST_F(DialogTest, TheSessionLogRowFitsBesideEveryForm) {
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    struct Case {
        QString protocol;
        bool key_method;
    };
    // One dialog serves all the cases and nothing clicks back to password login, so the SSH
    // password case has to come before the key case.
    for (const Case& c : {Case{"SSH", false}, Case{"SSH", true}, Case{"Telnet", false},
                          Case{"Serial (COM)", false}}) {
        SCOPED_TRACE(c.protocol.toStdString() + (c.key_method ? " key" : ""));
        choose_protocol(c.protocol);
        if (c.key_method) QTest::mouseClick(dialog->ssh_key_radio, Qt::LeftButton);
        // Qt lays out changed forms through posted events. Without this, the positions read below
        // could be those of the form before.
        QCoreApplication::processEvents();
        QComboBox* choice = dialog->session_log_combobox;
        ASSERT_TRUE(choice->isVisible());
        for (QWidget* w : dialog->findChildren<QWidget*>()) {
            // A widget in another top-level window, such as the popup list of a combo box, has no
            // place inside the dialog's area and would fail the checks for no reason.
            if (!w->isVisible() || w->window() != dialog || !w->parentWidget()) continue;
            const QRect in_window(w->mapTo(dialog, QPoint(0, 0)), w->size());
            EXPECT_TRUE(dialog->rect().contains(in_window)) << w->metaObject()->className();
            // geometry() is relative to the parent, so this is a separate check from the one
            // above: a widget can lie within the window and still be cut off by a parent that is
            // too small.
            EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry()))
                << w->metaObject()->className() << " " << w->accessibleName().toStdString();
        }
        // This is the first pixel row below the list, not its last one. A list at y 400 with
        // height 30 gives 430 and covers rows 400 to 429, so a label starting at 430 just clears
        // it and equality is allowed.
        const int choice_bottom = choice->mapTo(dialog, QPoint(0, choice->height())).y();
        EXPECT_LE(choice_bottom, dialog->status_label->mapTo(dialog, QPoint(0, 0)).y());
        EXPECT_LE(choice_bottom, dialog->connect_button->mapTo(dialog, QPoint(0, 0)).y());
        EXPECT_GE(choice->width(), choice->minimumSizeHint().width());
    }
}

// A saved entry shows its terminal choice, and Connect keeps it; an entry
// from before the choice (no key) shows and connects as "Line".
TEST_F(DialogTest, ASavedEntrysTerminalChoiceIsShownAndConnected) {
    write_store({{"Lab",
                  {entry({{"label", "tn-full"}, {"protocol", "Telnet"}, {"host", "t.test"},
                          {"port", 23}, {"terminal", "Full"}}),
                   entry({{"label", "com-old"}, {"protocol", "Serial (COM)"},
                          {"port_path", "/dev/ttyS3"}, {"baud", 9600}}),
                   entry({{"label", "com-full"}, {"protocol", "Serial (COM)"},
                          {"port_path", "/dev/ttyS4"}, {"baud", 9600}, {"terminal", "Full"}})}}});
    // com-old comes again after a Full entry, to show that its Line is not left over from the
    // entry before.
    const std::pair<const char*, const char*> cases[] = {
        {"tn-full", "Full"}, {"com-old", "Line"}, {"com-full", "Full"}, {"com-old", "Line"}};
    for (const auto& [label, shown] : cases) {
        SCOPED_TRACE(label);
        // The list belongs to the fixture and outlives each dialog, so it is emptied for the size
        // check below to count this round alone. A new dialog is needed each round because a
        // successful Connect closes it.
        connected.clear();
        open();
        click_row(row(QString::fromUtf8(label)));
        EXPECT_EQ(dialog->terminal_combobox->currentText(), QString::fromUtf8(shown));
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
        ASSERT_EQ(connected.size(), 1u);
        EXPECT_EQ(terminal_mode_text(detail_terminal_mode(connected[0])), std::string(shown));
        // The record holds the key for Full and leaves it out for Line, so connecting an old entry
        // does not add one.
        EXPECT_EQ(connected[0].contains("terminal"), std::string(shown) == "Full");
    }
}

// The kinds with a terminal offer "Terminal:" Line / Full; the choice made
// with the keyboard reaches the record, and a Line record keeps no key.
TEST_F(DialogTest, TheTerminalChoiceIsOfferedForTerminalKindsAndKeptInTheRecord) {
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    choose_protocol(QStringLiteral("FTP/FTPS"));
    EXPECT_FALSE(dialog->terminal_combobox->isVisible()) << "FTP has no terminal";

    struct Case {
        const char* protocol;
        std::vector<std::pair<const char*, const char*>> fields;
        bool full;
    };
    // Telnet and Serial run both ways, SSH with Full. The fields listed are the ones without a
    // usable default or that the case sets itself; ports and baud keep their initial values.
    const Case cases[] = {
        {"SSH", {{"ssh_host", "h.test"}, {"ssh_user", "root"}}, true},
        {"Telnet", {{"telnet_host", "t.test"}}, true},
        {"Telnet", {{"telnet_host", "t.test"}}, false},
        {"Serial (COM)", {{"serial_port", "/dev/ttyS7"}}, true},
        {"Serial (COM)", {{"serial_port", "/dev/ttyS7"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + (c.full ? " Full" : " Line"));
        connected.clear();
        choose_protocol(QString::fromUtf8(c.protocol));
        QComboBox* choice = dialog->terminal_combobox;
        ASSERT_TRUE(choice->isVisible());
        EXPECT_EQ(choice->accessibleName(), QStringLiteral("Terminal"));
        for (const auto& [name, text] : c.fields) {
            field(dialog, name)->clear();
            type_into(field(dialog, name), QString::fromUtf8(text));
        }
        choice->setFocus();
        // A widget has focus in Qt only while its window is active, which is why the test waits
        // for activation at the start and again after each reopening.
        ASSERT_TRUE(QTest::qWaitFor([&] { return choice->hasFocus(); }, 2000));
        // Line stands above Full in the list, so Down ends on Full and Up ends on Line. On a list
        // already at Line, Up changes nothing, which covers connecting with the default.
        QTest::keyClick(choice, c.full ? Qt::Key_Down : Qt::Key_Up);
        EXPECT_EQ(choice->currentText(), c.full ? QStringLiteral("Full") : QStringLiteral("Line"));
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
        ASSERT_EQ(connected.size(), 1u);
        EXPECT_EQ(detail_text(connected[0], "protocol"), c.protocol);
        EXPECT_EQ(detail_terminal_mode(connected[0]), c.full ? TerminalMode::Full : TerminalMode::Line);
        if (c.full)
            EXPECT_EQ(detail_text(connected[0], "terminal"), "Full");
        else
            EXPECT_FALSE(connected[0].contains("terminal")) << connected[0].dump();
        // Connect closes the dialog: the next case opens a new one.
        open();
        // The new dialog must be active before the next case, or the wait for focus on its
        // terminal list would time out.
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    }
}
