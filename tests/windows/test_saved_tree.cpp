// The saved-connections tree: loading, filling the form, Save, Delete, New
// Group, Rename and drag and drop, each read back from the encrypted file.
#include <QCheckBox>
#include <QCursor>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>

#include "common/palette.h"
#include "storage/atomic_file.h"
#include "test_connection_dialog_fixture.h"
#include "windows/tunnel_forwards_editor.h"

namespace {
using conntest::DialogTest;
using conntest::entry;

// Builds a password-login SSH entry as the store would hold it. The port is the number 22, while
// telnet() below stores its port as text, so between them the tests read back both forms of a
// saved port.
ConnectionDetails ssh(const char* label, const char* host = "h.test") {
    return entry({{"label", label},
                  {"protocol", "SSH"},
                  {"host", host},
                  {"port", 22},
                  {"user", "root"},
                  {"method", "password"},
                  {"pass", "pw"}});
}
// The port is the text "23" on purpose: saving a Telnet form stores the port as typed, and
// ASavedTelnetPortTextConnectsAsANumber relies on that text to show that Connect converts it.
ConnectionDetails telnet(const char* label) {
    return entry({{"label", label}, {"protocol", "Telnet"}, {"host", "t.test"}, {"port", "23"}});
}

class TreeTest : public DialogTest {
  protected:
    // Turns the decrypted store into one string, so a test can compare the whole content before
    // and after an action. The groups go into an ordered JSON object in the order read_store()
    // gives them. A changed group order therefore shows up as a difference too, as does a changed
    // entry.
    std::string store_dump() {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [group, entries] : read_store()) out[group] = entries;
        return out.dump();
    }

    // The point is in viewport coordinates, which is why the mouse events go to the viewport and
    // not to the tree widget. It holds only for the current layout, so ask again after the tree
    // has been reloaded.
    QPoint centre(QTreeWidgetItem* item) {
        return dialog->connection_tree->visualItemRect(item).center();
    }
    // Builds the move event by hand so that it carries the held left button. The event's own
    // button is NoButton, because a move is not caused by a press, and the buttons state says
    // LeftButton. sendEvent delivers it at once, so the caller can check the dialog's drag state
    // on the next line.
    void move_held(const QPoint& p) {
        auto* vp = dialog->connection_tree->viewport();
        QMouseEvent ev(QEvent::MouseMove, QPointF(p), QPointF(vp->mapToGlobal(p)), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &ev);
    }
    // Presses on from, moves with the button held through the given offsets
    // from the press point, then to the drop row (if any), and releases there.
    void drag(QTreeWidgetItem* from, QTreeWidgetItem* to, QPoint first_step = {0, 6}) {
        // A failed ASSERT leaves only this helper. The test that called drag() carries on with its
        // own checks.
        ASSERT_NE(from, nullptr);
        auto* vp = dialog->connection_tree->viewport();
        const QPoint start = centre(from);
        QTest::mousePress(vp, Qt::LeftButton, {}, start);
        // The default step of six pixels down is just enough to turn the press into a drag;
        // AMoveOfFivePixelsIsAClickThatOnlySelects pins that limit. Without this step a drop on a
        // near point could count as a plain click.
        move_held(start + first_step);
        // With no drop row the release happens where the first step ended, so the whole gesture
        // stays near the pressed row.
        const QPoint end = to ? centre(to) : start + first_step;
        move_held(end);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, end);
    }
    // The answer must be set before the click, because the name prompt is answered while the click
    // is being handled. An empty optional stands for a cancelled prompt, an empty string for one
    // accepted without text.
    void new_group(const std::optional<QString>& answer) {
        dialogs::set_next_text(answer);
        QTest::mouseClick(dialog->new_group_button, Qt::LeftButton);
    }
};

// ------------------------------------------------------------------ loading

TEST_F(TreeTest, LoadShowsGroupsByCodeOrderEntriesInStoredOrderAllExpanded) {
    // The groups are stored in the reverse of the order expected in the tree. "Alpha" comes before
    // "alpha" there because capital letters have lower character codes (A is 65, a is 97), and it
    // is listed although it has no entries.
    write_store({{"beta", {ssh("b2"), telnet("b1")}},
                 {"alpha", {entry({{"protocol", "Telnet"}, {"host", "x.test"}})}},
                 {"Alpha", {}}});
    open();
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    auto* tree = dialog->connection_tree;
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        auto* group = tree->topLevelItem(g);
        EXPECT_TRUE(group->isExpanded());
        EXPECT_EQ(group->text(0), group->text(1)) << "the name in both columns";
        EXPECT_EQ(SavedConnectionsTree::tags(group), QStringList{"group"});
        EXPECT_TRUE(group->font(1).bold());
    }
    // Entries are not sorted as groups are: "b2" was stored first and stays above "b1".
    auto* beta = tree->topLevelItem(2);
    ASSERT_EQ(beta->childCount(), 2);
    EXPECT_EQ(beta->child(0)->text(1), "b2");
    EXPECT_EQ(beta->child(1)->text(1), "b1");
    EXPECT_EQ(tree->topLevelItem(1)->child(0)->text(1), "Unknown") << "an entry without a label";
    EXPECT_TRUE(tree->selectedItems().isEmpty());

    // Every row means what the store holds at that place.
    const auto b1 = dialog->row_id_of(beta->child(1));
    ASSERT_TRUE(b1);
    EXPECT_EQ(dialog->tree_item_map.at(*b1).kind, "cred");
    EXPECT_EQ(dialog->tree_item_map.at(*b1).group, "beta");
    // The index counts from zero within the group, in stored order, so "b1" as the second entry of
    // "beta" has index 1.
    EXPECT_EQ(dialog->tree_item_map.at(*b1).index, 1);
    const auto g0 = dialog->row_id_of(tree->topLevelItem(0));
    ASSERT_TRUE(g0);
    EXPECT_EQ(dialog->tree_item_map.at(*g0).kind, "group");
    EXPECT_EQ(dialog->tree_item_map.at(*g0).group, "Alpha");
}

TEST_F(TreeTest, EmptyHomeShowsTheDefaultGroupAndWritesNothing) {
    open();
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"Default"}));
    // The "Default" group exists only on screen at this point. Opening the dialog must not create
    // the credentials file; that is left to the first real change.
    EXPECT_FALSE(std::filesystem::exists(home.path() / CredentialsManager::FILE_NAME));
}

// ------------------------------------------------------------------ filling the form

struct FillCase {
    std::string name;
    std::string saved;  // the saved entry, JSON
    QString protocol;   // protocol_var afterwards
    // Keyed by the names conntest::field() understands. Only the fields listed in a case are
    // compared, so a field left out of a case is not checked there.
    std::map<std::string, QString> fields;
    QString method;  // ssh_login_method afterwards, when SSH
    // Compared only for FTP/FTPS cases; the other cases leave it at false without any meaning.
    bool ftps = false;
};
// GoogleTest finds this function by the argument's type and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct. The other case structs below have
// one for the same reason.
void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class FillFromEntry : public TreeTest, public ::testing::WithParamInterface<FillCase> {};

// Puts one entry in the store, dirties the form, then clicks the entry's row and reads the form
// back. The old texts make a field that was skipped differ from one that was filled with nothing:
// in "telnet_missing_port" the host must become empty and not stay "old".
TEST_P(FillFromEntry, SelectingTheRowFillsItsFormAndLeavesTheOthers) {
    const auto& c = GetParam();
    auto saved = ConnectionDetails::parse(c.saved);
    // The label is set here and not in the cases, so the row can be found under one fixed name
    // whatever the case holds.
    saved["label"] = "the-entry";
    write_store({{"G", {saved}}});
    open();
    // Old texts everywhere: the filled fields lose theirs, the others keep them.
    for (const char* n : {"ssh_host", "ssh_password", "ssh_key_path", "ssh_passphrase",
                          "telnet_host", "ftp_user", "serial_port"})
        type_into(conntest::field(dialog, n), "old");
    // Two clicks bring the box back to ticked, its state in a new form. That gives
    // "ftp_secure_missing_unticks" something to prove, since an entry without "secure" has to
    // clear the tick actively.
    QTest::mouseClick(dialog->ftp_secure_check, Qt::LeftButton);  // unticked
    QTest::mouseClick(dialog->ftp_secure_check, Qt::LeftButton);  // ticked again

    click_row(row("the-entry"));
    EXPECT_EQ(dialog->protocol_var, c.protocol);
    EXPECT_EQ(dialog->protocol_combobox->currentText(), c.protocol);
    EXPECT_TRUE(dialog->protocol_frames.at(c.protocol)->isVisible());
    for (const auto& [n, text] : c.fields) EXPECT_EQ(conntest::field(dialog, n)->text(), text) << n;
    if (c.protocol == "SSH") {
        EXPECT_EQ(dialog->ssh_login_method, c.method);
        // The key path and the password field swap places with the login method, so exactly the
        // one that belongs to the entry's method may be visible.
        EXPECT_EQ(dialog->ssh_key_path_entry->isVisible(), c.method == "key");
        EXPECT_EQ(dialog->ssh_password_entry->isVisible(), c.method == "password");
        EXPECT_EQ(dialog->ssh_key_radio->isChecked(), c.method == "key");
    }
    if (c.protocol == "FTP/FTPS") {
        EXPECT_EQ(dialog->ftp_secure_check->isChecked(), c.ftps);
    }
    // Filling one protocol's page must not touch another's. A Telnet entry, for example, replaces
    // the old Telnet host while the SSH host typed earlier is still there.
    if (c.protocol != "SSH") {
        EXPECT_EQ(dialog->ssh_host_entry->text(), "old");
    }
    if (c.protocol != "Telnet") {
        EXPECT_EQ(dialog->telnet_host_entry->text(), "old");
    }
}

// The cases also fix what a missing key means: no protocol is SSH, no method is password, and the
// ports fall back to 22, 23 and 21, the baud rate to 9600. A port may be stored as a number (2222)
// or as text ("990"); both end up as text in the field. The case name becomes part of the test
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SavedEntries, FillFromEntry,
    ::testing::Values(
        FillCase{"ssh_key",
                 R"j({"protocol":"SSH","host":"k.test","port":2222,"user":"ops","method":"key",
                     "key_path":"/keys/id","key_passphrase":"pp"})j",
                 "SSH",
                 {{"ssh_host", "k.test"},
                  {"ssh_port", "2222"},
                  {"ssh_user", "ops"},
                  {"ssh_password", ""},
                  {"ssh_key_path", "/keys/id"},
                  {"ssh_passphrase", "pp"}},
                 "key"},
        FillCase{"ssh_defaults_for_missing_keys",
                 R"j({"host":"d.test","user":"u","pass":"secret"})j",
                 "SSH",
                 {{"ssh_host", "d.test"},
                  {"ssh_port", "22"},
                  {"ssh_user", "u"},
                  {"ssh_password", "secret"},
                  {"ssh_key_path", ""},
                  {"ssh_passphrase", ""}},
                 "password"},
        FillCase{"telnet_port_text",
                 R"j({"protocol":"Telnet","host":"t.test","port":"23"})j",
                 "Telnet",
                 {{"telnet_host", "t.test"}, {"telnet_port", "23"}},
                 "",
                 false},
        FillCase{"telnet_missing_port",
                 R"j({"protocol":"Telnet"})j",
                 "Telnet",
                 {{"telnet_host", ""}, {"telnet_port", "23"}},
                 "",
                 false},
        FillCase{
            "ftp_secure_missing_unticks",
            R"j({"protocol":"FTP/FTPS","host":"f.test","user":"bob","pass":"pw"})j",
            "FTP/FTPS",
            {{"ftp_host", "f.test"}, {"ftp_port", "21"}, {"ftp_user", "bob"}, {"ftp_pass", "pw"}},
            "",
            false},
        FillCase{"ftp_secure",
                 R"j({"protocol":"FTP/FTPS","host":"f.test","port":"990","secure":true})j",
                 "FTP/FTPS",
                 {{"ftp_host", "f.test"}, {"ftp_port", "990"}, {"ftp_user", ""}, {"ftp_pass", ""}},
                 "",
                 true},
        FillCase{"serial_missing_baud",
                 R"j({"protocol":"Serial (COM)","port_path":"/dev/ttyS1"})j",
                 "Serial (COM)",
                 {{"serial_port", "/dev/ttyS1"}, {"serial_baud", "9600"}},
                 "",
                 false}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(TreeTest, ASavedTelnetPortTextConnectsAsANumber) {
    write_store({{"G", {telnet("tn")}}});
    open();
    click_row(row("tn"));
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    ASSERT_EQ(connected.size(), 1u);
    // The comparison of the whole dump pins three things: the stored text "23" has become the
    // number 23, the label is made from host and port and is not the saved name "tn", and the keys
    // come in this order.
    EXPECT_EQ(connected[0].dump(),
              R"j({"protocol":"Telnet","host":"t.test","port":23,"label":"t.test:23"})j");
}

// A new dialog starts on SSH, so an unchanged protocol together with an empty Telnet host shows
// that clicking the group neither switched the page nor took data from the entry inside it.
TEST_F(TreeTest, GroupRowsFillNothing) {
    write_store({{"G", {telnet("tn")}}});
    open();
    click_row(row("G"));
    EXPECT_EQ(dialog->protocol_var, "SSH");
    EXPECT_TRUE(dialog->telnet_host_entry->text().isEmpty());
}

TEST_F(TreeTest, WithoutSerialSupportASerialEntryShowsTheNoticeAndCannotBeSaved) {
    // Switched off before open(), so the dialog spends its whole life without serial support.
    SERIAL_AVAILABLE = false;
    write_store({{"G",
                  {entry({{"label", "com"},
                          {"protocol", "Serial (COM)"},
                          {"port_path", "COM3"},
                          {"baud", "115200"}})}}});
    const std::string before = store_dump();
    open();
    click_row(row("com"));
    EXPECT_EQ(dialog->protocol_var, "Serial (COM)");
    EXPECT_TRUE(dialog->serial_notice_label->isVisible());

    answer_save_dialog("com2", "G");
    // take_asked() hands over the recorded messages and empties the list. Calling it just before
    // the click means that the check afterwards sees only what Save itself caused.
    dialogs::take_asked();
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    // The proposed label can only be seen if the Save dialog was opened, so the refusal comes
    // after the name has been asked for and not before.
    EXPECT_EQ(seen_label, "com") << "the selected entry's label is proposed";
    EXPECT_TRUE(dialogs::take_asked().empty()) << "refused without a message";
    EXPECT_EQ(store_dump(), before);
}

// ------------------------------------------------------------------ Save Connection dialog

struct SaveDialogCase {
    std::string name;
    QString label;
    QString group;
    // Says which half of the test applies. The two result texts below are compared only when this
    // is true; refused cases leave them empty.
    bool accepted;
    QString result_label;
    QString result_group;
};
void PrintTo(const SaveDialogCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveDialogInput : public DialogTest, public ::testing::WithParamInterface<SaveDialogCase> {};

// Drives the Save dialog on its own, without the connection dialog behind it. A valid pair of
// texts closes it and sets result; a blank text leaves it open with no result and exactly one
// warning.
TEST_P(SaveDialogInput, TrimsBothTextsAndRefusesBlankOnes) {
    const auto& c = GetParam();
    SaveConnectionDialog d(master.get(), {"Work", "Home"}, "proposed");
    // The call returns while the dialog is still showing, so the test can type and click in the
    // lines that follow.
    d.open();
    type_into(d.label_entry, c.label);
    // The group box is editable and the text goes into its line edit, so a group that is not in
    // the offered list can be entered as well.
    type_into(d.group_combo->lineEdit(), c.group);
    QTest::mouseClick(d.save_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    if (c.accepted) {
        ASSERT_TRUE(d.result);
        EXPECT_EQ(d.result->first, c.result_label);
        EXPECT_EQ(d.result->second, c.result_group);
        EXPECT_FALSE(d.isVisible());
        EXPECT_TRUE(asked.empty());
    } else {
        EXPECT_FALSE(d.result);
        EXPECT_TRUE(d.isVisible()) << "the dialog stays";
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, dialogs::Kind::Warning);
        EXPECT_EQ(asked[0].title, "Incomplete");
        EXPECT_EQ(asked[0].text, "Both Connection Name and Group are required.");
    }
}

// Trimming happens before the check for blank texts: "   " becomes empty and is refused just like
// an empty group. Only the ends are trimmed, so "  web 1 " keeps its inner blank and gives "web
// 1". "New Group" is not among the offered groups and is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, SaveDialogInput,
    ::testing::Values(SaveDialogCase{"plain", "web", "Work", true, "web", "Work"},
                      SaveDialogCase{"trimmed", "  web 1 ", "  New Group  ", true, "web 1",
                                     "New Group"},
                      SaveDialogCase{"blank_name", "   ", "Work", false, "", ""},
                      SaveDialogCase{"empty_group", "web", "", false, "", ""},
                      SaveDialogCase{"blank_group", "web", "   ", false, "", ""}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(DialogTest, SaveDialogProposesTheNameListsGroupsAndTakesReturn) {
    SaveConnectionDialog d(master.get(), {"Zeta", "Alpha"}, "my host");
    d.open();
    EXPECT_EQ(d.windowTitle(), "Save Connection");
    EXPECT_EQ(d.label_entry->text(), "my host");
    EXPECT_EQ(d.label_entry->selectedText(), "my host") << "all of it selected";
    EXPECT_EQ(d.focusWidget(), d.label_entry);
    ASSERT_EQ(d.group_combo->count(), 2);
    EXPECT_EQ(d.group_combo->itemText(0), "Zeta") << "in the order given";
    EXPECT_EQ(d.group_combo->currentText(), "Zeta");
    EXPECT_TRUE(d.group_combo->isEditable());
    // Window activation is asynchronous, so the test waits for it before it sends the Return key.
    // The key goes to the group box and not to the Save button, which shows that Return there
    // accepts the dialog.
    d.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    QTest::keyClick(d.group_combo->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(*d.result, std::make_pair(QString("my host"), QString("Zeta")));

    // A second dialog covers the other way out: Cancel hides it and leaves result empty, which is
    // how a caller tells it from a save.
    SaveConnectionDialog cancelled(master.get(), {"Zeta"}, "x");
    cancelled.open();
    QTest::mouseClick(cancelled.cancel_button, Qt::LeftButton);
    EXPECT_FALSE(cancelled.result);
    EXPECT_FALSE(cancelled.isVisible());
}

// ------------------------------------------------------------------ saving the form

struct SavedFormCase {
    std::string name;
    QString protocol;
    // A list of pairs and not a map, so the fields are filled in the order the case gives them.
    std::vector<std::pair<std::string, QString>> fields;
    bool key_method = false;
    std::string saved;  // the entry in the file; empty: nothing saved
    QString warning;    // the box shown instead, if any
};
void PrintTo(const SavedFormCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveForm : public TreeTest, public ::testing::WithParamInterface<SavedFormCase> {};

// Types a form, answers the Save dialog with the name "entry" in "Work", and compares the file
// with the case. Cases with an empty saved text expect an unchanged store, with either one warning
// or no message at all.
TEST_P(SaveForm, StoresTheFormAsTyped) {
    const auto& c = GetParam();
    // The group exists but is empty, so after a successful save the new entry is its only one and
    // can be read at position 0.
    write_store({{"Work", {}}});
    const std::string before = store_dump();
    open();
    choose_protocol(c.protocol);
    if (c.key_method) QTest::mouseClick(dialog->ssh_key_radio, Qt::LeftButton);
    for (const auto& [n, text] : c.fields) type_into(conntest::field(dialog, n), text);
    dialogs::take_asked();
    // Must come before the click, since the Save dialog runs while the click on the button is
    // still being handled.
    answer_save_dialog("entry", "Work");
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_groups, QStringList{"Work"}) << "the Save dialog was asked first";
    auto asked = dialogs::take_asked();
    if (c.saved.empty()) {
        EXPECT_EQ(store_dump(), before);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].title, "Incomplete");
            EXPECT_EQ(asked[0].text, c.warning);
        }
        // Nothing was stored in these cases, so the checks below, which expect one entry in
        // "Work", must not run.
        return;
    }
    const auto stored = read_store();
    ASSERT_EQ(stored.at("Work").size(), 1u);
    // The expected text is parsed and dumped again, which removes the line breaks and indentation
    // of the raw string but keeps the order of the keys. The comparison therefore still notices
    // keys written in another order.
    EXPECT_EQ(stored.at("Work")[0].dump(), ConnectionDetails::parse(c.saved).dump());
    EXPECT_NE(row("entry"), nullptr) << "the tree is reloaded";
}

// Only SSH turns its port into a number: an empty port becomes 22, " 2200" with a leading blank
// becomes 2200, and "abc" stops the save. Telnet, FTP and serial keep the typed text as it is, so
// "abc", an empty FTP port and the baud rate "fast" reach the file, and so does an empty Telnet
// host.
INSTANTIATE_TEST_SUITE_P(
    Protocols, SaveForm,
    ::testing::Values(
        SavedFormCase{"ssh_empty_port_saves_22",
                      "SSH",
                      {{"ssh_host", "h.test"},
                       {"ssh_user", "root"},
                       {"ssh_port", ""},
                       {"ssh_password", "pw"}},
                      false,
                      R"j({"label":"entry","protocol":"SSH","host":"h.test","user":"root",
                          "port":22,"method":"password","pass":"pw"})j",
                      ""},
        SavedFormCase{"ssh_key",
                      "SSH",
                      {{"ssh_host", "h.test"},
                       {"ssh_user", "root"},
                       {"ssh_port", " 2200"},
                       {"ssh_key_path", "/k"},
                       {"ssh_passphrase", ""}},
                      true,
                      R"j({"label":"entry","protocol":"SSH","host":"h.test","user":"root",
                          "port":2200,"method":"key","key_path":"/k","key_passphrase":""})j",
                      ""},
        SavedFormCase{"ssh_empty_user_asks_after_the_name",
                      "SSH",
                      {{"ssh_host", "h.test"}},
                      false,
                      "",
                      "Please fill in Host and Username."},
        SavedFormCase{"ssh_port_abc_stops_silently",
                      "SSH",
                      {{"ssh_host", "h.test"}, {"ssh_user", "root"}, {"ssh_port", "abc"}},
                      false,
                      "",
                      ""},
        SavedFormCase{"telnet_port_as_typed",
                      "Telnet",
                      {{"telnet_host", ""}, {"telnet_port", "23"}},
                      false,
                      R"j({"label":"entry","protocol":"Telnet","host":"","port":"23"})j",
                      ""},
        SavedFormCase{"telnet_port_not_checked",
                      "Telnet",
                      {{"telnet_host", "t.test"}, {"telnet_port", "abc"}},
                      false,
                      R"j({"label":"entry","protocol":"Telnet","host":"t.test","port":"abc"})j",
                      ""},
        SavedFormCase{
            "ftp",
            "FTP/FTPS",
            {{"ftp_host", "f.test"}, {"ftp_port", ""}, {"ftp_user", "bob"}, {"ftp_pass", "pw"}},
            false,
            R"j({"label":"entry","protocol":"FTP/FTPS","host":"f.test","port":"",
                          "user":"bob","pass":"pw","secure":true})j",
            ""},
        SavedFormCase{"serial_baud_as_typed",
                      "Serial (COM)",
                      {{"serial_port", "COM7"}, {"serial_baud", "fast"}},
                      false,
                      R"j({"label":"entry","protocol":"Serial (COM)","port_path":"COM7",
                          "baud":"fast"})j",
                      ""}),
    [](const auto& case_info) { return case_info.param.name; });

// A connection's own session-log choice: picked in the form, shown (and
// changeable) in the Save Connection dialog, kept in the encrypted file,
// shown again when the saved entry is picked in a new dialog, and in the
// record Connect hands on.
struct LogChoiceCase {
    std::string name;
    QString protocol;
    std::vector<std::pair<std::string, QString>> fields;
    QString in_form;         // picked in the form
    QString in_save_dialog;  // picked when saving; empty: left as offered
    // Three states: true for "On", false for "Off", and no value for "Use setting", which means
    // that the entry has no "session_log" key at all.
    std::optional<bool> stored;
};
void PrintTo(const LogChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionLogChoice : public TreeTest, public ::testing::WithParamInterface<LogChoiceCase> {};

// Follows one choice through two dialogs. The first saves the form, possibly with another choice
// made in the Save dialog; the second is opened afresh, loads the entry from the file and connects
// with it.
TEST_P(SessionLogChoice, RoundTripsThroughTheSavedFile) {
    const auto& c = GetParam();
    write_store({{"Work", {}}});
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    choose_protocol(c.protocol);
    for (const auto& [n, text] : c.fields) type_into(conntest::field(dialog, n), text);
    ASSERT_TRUE(dialog->session_log_combobox->isVisible());
    EXPECT_EQ(dialog->session_log_combobox->currentText(), "Use setting");
    EXPECT_EQ(dialog->session_log_combobox->accessibleName(), "Session log");
    pick(dialog->session_log_combobox, c.in_form);
    answer_save_dialog("entry", "Work", false, c.in_save_dialog);
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    // What the Save dialog offered is noted before any change made there, so this holds even in
    // the cases that pick something else while saving.
    EXPECT_EQ(seen_log_choice, c.in_form) << "the dialog offers the form's choice";
    EXPECT_TRUE(dialogs::take_asked().empty());

    const auto stored = read_store();
    ASSERT_EQ(stored.at("Work").size(), 1u);
    EXPECT_EQ(detail_session_log(stored.at("Work")[0]), c.stored);
    // Checks the key itself as well as its meaning, so that "Use setting" leaves no trace in the
    // entry and is not stored as some third value.
    EXPECT_EQ(stored.at("Work")[0].contains("session_log"), c.stored.has_value());
    dialog->close();
    // The old dialog must really be gone before open() makes the next one; otherwise the texts
    // still in its form could pass for what was read from the file.
    ASSERT_TRUE(conntest::wait_until([&] { return dialog_gone(); }));

    // A new dialog, from the file: the entry shows its choice and connects with it.
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    // The picked value differs from the expected one in each case: "Off" against "On" for SSH,
    // "On" against "Off" for Telnet, and "On" against "Use setting" for serial. If clicking the
    // row did not set the box, the check below would fail.
    pick(dialog->session_log_combobox, c.in_form == "On" ? "Off" : "On");  // not a leftover
    click_row(row("entry"));
    EXPECT_EQ(dialog->protocol_var, c.protocol);
    EXPECT_EQ(dialog->session_log_combobox->currentText(),
              !c.stored ? "Use setting" : (*c.stored ? "On" : "Off"));
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(detail_session_log(connected[0]), c.stored);
}

// The three cases cover a form choice kept on saving, a choice made only in the Save dialog, and a
// form choice taken back there, which must leave no key behind.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionLogChoice,
                         ::testing::Values(LogChoiceCase{"ssh_on",
                                                         "SSH",
                                                         {{"ssh_host", "h.test"},
                                                          {"ssh_user", "root"},
                                                          {"ssh_password", "pw"}},
                                                         "On",
                                                         "",
                                                         true},
                                           LogChoiceCase{"telnet_off_chosen_when_saving",
                                                         "Telnet",
                                                         {{"telnet_host", "t.test"}},
                                                         "Use setting",
                                                         "Off",
                                                         false},
                                           LogChoiceCase{"serial_back_to_the_setting",
                                                         "Serial (COM)",
                                                         {{"serial_port", "/dev/ttyS9"}},
                                                         "Off",
                                                         "Use setting",
                                                         std::nullopt}),
                         [](const auto& case_info) { return case_info.param.name; });

// FTP keeps no terminal: no choice offered, none stored.
TEST_F(TreeTest, FtpOffersNoSessionLogChoice) {
    write_store({{"Work", {}}});
    open();
    choose_protocol("FTP/FTPS");
    EXPECT_FALSE(dialog->session_log_combobox->isVisible());
    type_into(conntest::field(dialog, "ftp_host"), "f.test");
    answer_save_dialog("entry", "Work");
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_log_choice, "<none>");
    EXPECT_FALSE(read_store().at("Work")[0].contains("session_log"));
}

// The Save Connection dialog's own "Connect via" and "Terminal:" rows:
// preset from the form, typed into and picked with keys, refused when the
// entry would go via itself (directly or through a chain) or when the text
// is no choice, and written as the dialog shows them.
TEST_F(TreeTest, SaveDialogConnectViaAndTerminalRowsAreWrittenAsShown) {
    // Builds a chain in the store: "top" goes via "mid", and "mid" goes via "edge". Letting "edge"
    // go via "top" would close the loop edge, top, mid, edge, and the second step below expects
    // exactly that to be refused.
    ConnectionDetails mid = ssh("mid", "m.test");
    mid["via_kind"] = "saved";
    mid["via"] = "edge";
    ConnectionDetails top = ssh("top", "t.test");
    top["via_kind"] = "saved";
    top["via"] = "mid";
    write_store({{"Work", {ssh("edge", "e.test"), mid, top, telnet("term")}}});
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    // Selecting "edge" makes its name the proposed label. The refusals depend on that label,
    // because the Save dialog has to know which entry is being saved to see that it would go via
    // itself.
    click_row(row("edge"));
    // Changed in the form only, so that the Save dialog's preset can be told from the stored
    // entry, which has no terminal choice.
    pick(dialog->terminal_combobox, "Full");

    struct Step {
        const char* via;        // typed into the dialog's "Connect via"
        const char* refusal;    // the start of the warning; nullptr: saved
    };
    // The accepted step has to be the last one. The refused ones leave the dialog open for another
    // try, while the accepted one closes it and ends the loop that the main click is waiting in.
    const std::vector<Step> steps = {
        {"edge", "\"edge\" cannot connect via itself."},
        {"top", "\"edge\" cannot connect via \"top\": \"top\" goes via \"edge\""},
        {"not an address", "Connect via: choose a saved SSH connection or type user@host[:port]."},
        {"ops@[fd00::2]:2222", nullptr},
    };
    QString preset_via, preset_terminal;
    QStringList offered;
    std::vector<std::pair<std::string, bool>> outcomes;  // warning text, dialog still open
    // The click on Save further down does not return until the Save dialog is closed, so the work
    // inside that dialog is queued first. The timer fires once the dialog's own event loop runs,
    // when it is the active modal widget. The results are kept in the variables above and checked
    // after the click has returned.
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<SaveConnectionDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->via_combo, nullptr);
        ASSERT_NE(d->terminal_combo, nullptr);
        ASSERT_TRUE(d->via_combo->isVisible());
        preset_via = d->via_combo->currentText();
        preset_terminal = d->terminal_combo->currentText();
        for (int i = 0; i < d->via_combo->count(); ++i) offered << d->via_combo->itemText(i);
        // Moves the row away from its preset and back, so it has really been operated and still
        // ends on "Full", the value the file must hold afterwards.
        pick(d->terminal_combo, "Line");
        pick(d->terminal_combo, "Full");
        for (const Step& step : steps) {
            d->via_combo->setFocus();
            type_into(d->via_combo->lineEdit(), QString::fromUtf8(step.via));
            // Drops messages from the step before, so that an empty list afterwards means that
            // this step was accepted without a warning.
            dialogs::take_asked();
            QTest::mouseClick(d->save_button, Qt::LeftButton);
            const auto asked = dialogs::take_asked();
            outcomes.emplace_back(asked.empty() ? "" : asked.front().text.toStdString(),
                                  d->isVisible());
        }
    });
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(preset_via, "None") << "the form's choice";
    EXPECT_EQ(preset_terminal, "Full") << "the form's choice";
    // Only SSH entries can be gone through, so the Telnet entry "term" is missing from the list.
    // "edge" is offered although it is the entry being saved; choosing it is refused on Save, as
    // the first step shows.
    EXPECT_EQ(offered, (QStringList{"None", "edge", "mid", "top"}));
    ASSERT_EQ(outcomes.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].via);
        if (steps[i].refusal) {
            // rfind with position 0 looks only at the start of the text, so this is a starts-with
            // check. The loop warning may go on after the part given in the step.
            EXPECT_EQ(outcomes[i].first.rfind(steps[i].refusal, 0), 0u) << outcomes[i].first;
            EXPECT_TRUE(outcomes[i].second) << "the dialog stays";
        } else {
            EXPECT_EQ(outcomes[i].first, "");
            EXPECT_FALSE(outcomes[i].second);
        }
    }

    // What the dialog showed is in the file, and the form shows it too.
    auto stored = read_store();
    // Still four entries with "edge" in front: saving under an existing label in its own group
    // replaces the entry where it stands.
    ASSERT_EQ(stored.at("Work").size(), 4u);
    const ConnectionDetails& edge = stored.at("Work")[0];
    EXPECT_EQ(detail_text(edge, "label"), "edge");
    // A typed address is stored with the kind "address", while a hop chosen from the saved entries
    // has the kind "saved", as in "mid" above. The brackets keep the colons of the IPv6 address
    // apart from the port 2222.
    EXPECT_EQ(detail_text(edge, "via_kind"), "address");
    EXPECT_EQ(detail_text(edge, "via"), "ops@[fd00::2]:2222");
    EXPECT_EQ(detail_text(edge, "terminal"), "Full");
    EXPECT_EQ(dialog->ssh_via_combo->currentText(), "ops@[fd00::2]:2222");

    // A Telnet entry: a terminal row, no "Connect via"; Line writes no key.
    click_row(row("term"));
    EXPECT_EQ(dialog->terminal_combobox->currentText(), "Line") << "the entry's own";
    // Starts as true so that the check below can only pass if the queued function ran and found no
    // "Connect via" row. With false it would also pass if the function had not run.
    bool via_offered = true;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<SaveConnectionDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        via_offered = d->via_combo != nullptr;
        ASSERT_NE(d->terminal_combo, nullptr);
        pick(d->terminal_combo, "Full");
        QTest::mouseClick(d->save_button, Qt::LeftButton);
    });
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_FALSE(via_offered);
    stored = read_store();
    // The label was left as proposed, so "term" was replaced in its place, the fourth in the
    // group.
    EXPECT_EQ(detail_text(stored.at("Work")[3], "terminal"), "Full");
    EXPECT_FALSE(stored.at("Work")[3].contains("via_kind"));
    click_row(row("edge"));
    EXPECT_EQ(dialog->terminal_combobox->currentText(), "Full");
    EXPECT_EQ(dialog->ssh_via_combo->currentText(), "ops@[fd00::2]:2222");
    click_row(row("term"));
    EXPECT_EQ(dialog->terminal_combobox->currentText(), "Full");
}

// Labels are unique across the groups. Saving "web" into B therefore takes the old "web" out of A
// and appends the new entry to B, after "y".
TEST_F(TreeTest, SavingUnderALabelOfAnotherGroupMovesThatEntry) {
    write_store({{"A", {telnet("web"), telnet("x")}}, {"B", {telnet("y")}}});
    open();
    click_row(row("web"));  // proposes its name
    // Has to follow the click on the row, because selecting the Telnet entry switches the form to
    // Telnet and fills it.
    choose_protocol("SSH");
    type_into(dialog->ssh_host_entry, "new.test");
    type_into(dialog->ssh_user_entry, "root");
    answer_save_dialog("web", "B");
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_label, "web");
    EXPECT_EQ(seen_groups, (QStringList{"A", "B"}));

    const auto stored = read_store();
    EXPECT_EQ(labels(stored, "A"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(labels(stored, "B"), (std::vector<std::string>{"y", "web"}));
    EXPECT_EQ(detail_text(stored.at("B")[1], "protocol"), "SSH") << "with the form's content";
    EXPECT_EQ(detail_text(stored.at("B")[1], "host"), "new.test");

    // Saved again into its own group, it is replaced in its place.
    click_row(row("web"));
    type_into(dialog->ssh_host_entry, "newer.test");
    // Changing the login method shows that the entry is written anew from the form and not merged
    // into the stored one: with the key method the old "pass" must be gone.
    QTest::mouseClick(dialog->ssh_key_radio, Qt::LeftButton);
    answer_save_dialog("web", "B");
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    const auto again = read_store();
    EXPECT_EQ(labels(again, "B"), (std::vector<std::string>{"y", "web"}));
    EXPECT_EQ(detail_text(again.at("B")[1], "host"), "newer.test");
    EXPECT_EQ(detail_text(again.at("B")[1], "method"), "key");
    EXPECT_FALSE(detail_has(again.at("B")[1], "pass"));
}

TEST_F(TreeTest, SaveTrimsANewGroupWhileNewGroupKeepsBlanks) {
    write_store({{"Work", {}}});
    open();
    new_group(QString(" Prod "));
    choose_protocol("Telnet");
    type_into(dialog->telnet_host_entry, "t.test");
    answer_save_dialog("  db  ", "  Prod  ");
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_groups, (QStringList{"Work", " Prod "}));

    const auto stored = read_store();
    // " Prod " and "Prod" are different names, so both groups exist side by side. The New Group
    // prompt keeps the blanks it is given, while the Save dialog trims them and so cannot reach
    // the group with the blanks.
    EXPECT_EQ(group_names(stored), (std::vector<std::string>{"Work", " Prod ", "Prod"}));
    EXPECT_EQ(labels(stored, "Prod"), (std::vector<std::string>{"db"}));
    EXPECT_TRUE(stored.at(" Prod ").empty());
    // The file keeps the order of creation, while the tree sorts by character code. A blank comes
    // before any letter, so " Prod " is first.
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{" Prod ", "Prod", "Work"}));
}

TEST_F(TreeTest, CancelledSaveChangesNothingAndAGroupRowProposesNoName) {
    write_store({{"Work", {telnet("a")}}});
    const std::string before = store_dump();
    open();
    click_row(row("Work"));
    // The name and group prepared here would be valid, so an unchanged store can only come from
    // the cancellation.
    answer_save_dialog("zzz", "Work", /*cancel=*/true);
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_label, "");
    EXPECT_EQ(seen_group_choice, "Work") << "the first group preset";
    EXPECT_EQ(store_dump(), before);
}

TEST_F(TreeTest, AFailedWriteIsReportedAndTheTreeShowsTheFile) {
    write_store({{"Work", {telnet("a")}}});
    open();
    // With 0 the very next write fails, which is the one New Group makes. The value -1 switches
    // the failure off again right after the click, so the checks that follow run under normal
    // conditions.
    set_atomic_write_failure_after(0);
    new_group(QString("Extra"));
    set_atomic_write_failure_after(-1);
    auto asked = dialogs::take_asked();
    ASSERT_FALSE(asked.empty());
    // The last message is looked at because the name prompt was recorded before the error.
    EXPECT_EQ(asked.back().kind, dialogs::Kind::Error);
    EXPECT_EQ(asked.back().title, "Error");
    EXPECT_TRUE(asked.back().text.startsWith("Could not save encrypted credentials: "));
    // The group that could not be written must not linger in the tree. What is shown has to match
    // the file, or later actions would work on a group that is not stored.
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"Work"}));
    EXPECT_EQ(labels(read_store(), "Work"), (std::vector<std::string>{"a"}));
}

// ------------------------------------------------------------------ delete

TEST_F(TreeTest, DeleteAsksWithTheCountAndTheLabel) {
    // The groups cover the different ways to delete: with several entries, with none, and one
    // holding an entry without a label, which is shown and asked about as "Unknown".
    write_store({{"Big", {telnet("a"), telnet("b"), telnet("c")}},
                 {"Empty", {}},
                 {"Small", {telnet("d"), entry({{"protocol", "Telnet"}})}}});
    open();

    dialogs::take_asked();
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "No Selection");
    EXPECT_EQ(asked[0].text, "Please select an item to delete.");

    click_row(row("Big"));
    // The answer is set before the click, because the question is asked and answered while the
    // click is being handled. The group stays selected after "No", which is why the second attempt
    // below needs no new click on the row.
    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Question);
    EXPECT_EQ(asked[0].title, "Confirm Delete Group");
    EXPECT_EQ(asked[0].text,
              "Are you sure you want to delete the group 'Big' and all 3 connections within it?");
    EXPECT_EQ(labels(read_store(), "Big").size(), 3u) << "No keeps the group";

    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    EXPECT_EQ(group_names(read_store()), (std::vector<std::string>{"Empty", "Small"}));

    click_row(row("Empty"));
    dialogs::take_asked();
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    EXPECT_TRUE(dialogs::take_asked().empty()) << "an empty group goes without a question";
    EXPECT_EQ(group_names(read_store()), (std::vector<std::string>{"Small"}));

    click_row(row("Unknown"));
    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Confirm Delete");
    EXPECT_EQ(asked[0].text, "Are you sure you want to delete 'Unknown'?");
    // The entry without a label is gone and "d" is still there, so the placeholder name "Unknown"
    // was enough to delete the right row.
    EXPECT_EQ(labels(read_store(), "Small"), (std::vector<std::string>{"d"}));

    click_row(row("d"));
    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    EXPECT_EQ(dialogs::take_asked().at(0).text, "Are you sure you want to delete 'd'?");
    EXPECT_EQ(labels(read_store(), "Small"), (std::vector<std::string>{"d"}));

    // The last group gone, the file holds no groups and the tree the empty store.
    click_row(row("Small"));
    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(dialog->delete_button, Qt::LeftButton);
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"Default"}));
    // "Default" is what reading a store without groups yields, so the reader and the tree agree on
    // how an empty store looks.
    EXPECT_EQ(group_names(read_store()), (std::vector<std::string>{"Default"}));
}

// ------------------------------------------------------------------ new group, rename

TEST_F(TreeTest, NewGroupAddsOnlyAFreshNonEmptyName) {
    write_store({{"Work", {}}});
    const std::string before = store_dump();
    open();
    // The three answers are a cancelled prompt, an empty name and a name that is already taken.
    // For the last one, adding the group anyway could have replaced the existing one, so it is
    // ignored as well.
    for (const std::optional<QString>& ignored :
         {std::optional<QString>{}, std::optional<QString>{QString()},
          std::optional<QString>{QString("Work")}}) {
        new_group(ignored);
        EXPECT_EQ(store_dump(), before);
    }
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 3u) << "only the prompts, no message";
    EXPECT_EQ(asked[0].kind, dialogs::Kind::TextPrompt);
    EXPECT_EQ(asked[0].title, "New Group");
    EXPECT_EQ(asked[0].text, "Enter name for the new group:");

    new_group(QString("Alpha"));
    // A new group is appended in the file, after "Work", although the tree sorts "Alpha" in front
    // of it.
    EXPECT_EQ(group_names(read_store()), (std::vector<std::string>{"Work", "Alpha"}));
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"Alpha", "Work"}));
}

// A renamed group is taken out and added again under its new name, so it moves to the end with its
// entries in their old order: A, B, C with A renamed to Z gives B, C, Z. Renaming C to AA then
// gives B, Z, AA.
TEST_F(TreeTest, RenameMovesTheGroupToTheEndOfTheStoreOrder) {
    write_store({{"A", {telnet("a1"), telnet("a2")}}, {"B", {}}, {"C", {telnet("c1")}}});
    open();

    dialogs::take_asked();
    // Two refused attempts, first with nothing selected and then with an entry selected. Each
    // gives its own message, and they are collected together below.
    QTest::mouseClick(dialog->rename_button, Qt::LeftButton);
    click_row(row("a1"));
    QTest::mouseClick(dialog->rename_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "No Selection");
    EXPECT_EQ(asked[0].text, "Please select a group to rename.");
    EXPECT_EQ(asked[1].title, "Invalid Selection");
    EXPECT_EQ(asked[1].text,
              "Only groups can be renamed from here. To rename a connection, load it, modify, "
              "and re-save.");

    // Same name, an existing one, empty, cancelled: nothing changes.
    const std::string before = store_dump();
    for (const std::optional<QString>& ignored :
         {std::optional<QString>{QString("A")}, std::optional<QString>{QString("C")},
          std::optional<QString>{QString()}, std::optional<QString>{}}) {
        // Selects the group in every round, so no round depends on what the one before left
        // selected.
        click_row(row("A"));
        dialogs::set_next_text(ignored);
        QTest::mouseClick(dialog->rename_button, Qt::LeftButton);
        EXPECT_EQ(store_dump(), before);
    }
    asked = dialogs::take_asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].title, "Rename Group");
    EXPECT_EQ(asked[0].text, "Enter new name:");

    click_row(row("A"));
    dialogs::set_next_text(QString("Z"));
    QTest::mouseClick(dialog->rename_button, Qt::LeftButton);
    const auto stored = read_store();
    EXPECT_EQ(group_names(stored), (std::vector<std::string>{"B", "C", "Z"}));
    EXPECT_EQ(labels(stored, "Z"), (std::vector<std::string>{"a1", "a2"}));

    // The Save dialog offers the store order; the tree shows them by name.
    choose_protocol("Telnet");
    answer_save_dialog("n", "B", /*cancel=*/true);
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(seen_groups, (QStringList{"B", "C", "Z"}));
    click_row(row("C"));
    dialogs::set_next_text(QString("AA"));
    QTest::mouseClick(dialog->rename_button, Qt::LeftButton);
    EXPECT_EQ(group_names(read_store()), (std::vector<std::string>{"B", "Z", "AA"}));
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"AA", "B", "Z"}));
}

// ------------------------------------------------------------------ drag and drop

struct DragCase {
    std::string name;
    std::string from;
    // May also name the group's own row, as in "A_onto_its_group".
    std::string to;
    std::vector<std::string> expected;
};
void PrintTo(const DragCase& c, std::ostream* os) {
    *os << c.name;
}

class DragWithinGroup : public TreeTest, public ::testing::WithParamInterface<DragCase> {};

// The target's index is taken first, then the dragged entry is removed, then it is inserted at
// that index. For A onto C the index is 2; removing A leaves B, C, and inserting at 2 gives B, C,
// A. For C onto A the index is 0, which gives C, A, B. So an entry dragged down lands behind its
// target, and one dragged up lands before it.
TEST_P(DragWithinGroup, LandsByTheTargetsIndexBeforeTheRemoval) {
    const auto& c = GetParam();
    write_store({{"G", {telnet("A"), telnet("B"), telnet("C")}}});
    open();
    drag(row(QString::fromStdString(c.from)), row(QString::fromStdString(c.to)));
    EXPECT_EQ(labels(read_store(), "G"), c.expected);
    // The press had selected the dragged row. An empty selection afterwards shows that the tree
    // was built again from the store.
    EXPECT_TRUE(dialog->connection_tree->selectedItems().isEmpty()) << "reloaded";
}

// Dropping on the group's row has no target index, so the entry goes to the end. That is why
// "A_onto_its_group" ends like "A_onto_C".
INSTANTIATE_TEST_SUITE_P(Moves, DragWithinGroup,
                         ::testing::Values(DragCase{"A_onto_C", "A", "C", {"B", "C", "A"}},
                                           DragCase{"C_onto_A", "C", "A", {"C", "A", "B"}},
                                           DragCase{"A_onto_B", "A", "B", {"B", "A", "C"}},
                                           DragCase{"B_onto_A", "B", "A", {"B", "A", "C"}},
                                           DragCase{"A_onto_its_group", "A", "G", {"B", "C", "A"}}),
                         [](const auto& case_info) { return case_info.param.name; });

// One store goes through four drags, each starting from the result of the one before. The rows are
// looked up again for each drag, because a move reloads the tree and rows found earlier would no
// longer be valid.
TEST_F(TreeTest, DraggingAcrossGroupsMovesEntriesAndMergesGroups) {
    write_store({{"G1", {telnet("a1")}}, {"G2", {telnet("b1"), telnet("b2")}}});
    open();
    // An entry onto another group's entry lands just before it.
    drag(row("a1"), row("b2"));
    auto stored = read_store();
    EXPECT_TRUE(labels(stored, "G1").empty());
    // Removing "a1" from G1 does not shift anything in G2, so index 1, where "b2" stood, puts the
    // entry directly before it.
    EXPECT_EQ(labels(stored, "G2"), (std::vector<std::string>{"b1", "a1", "b2"}));
    // A group onto its own entry changes nothing.
    drag(row("G2"), row("b1"));
    EXPECT_EQ(labels(read_store(), "G2"), (std::vector<std::string>{"b1", "a1", "b2"}));
    // An entry onto another group's row goes to its end.
    drag(row("b1"), row("G1"));
    EXPECT_EQ(labels(read_store(), "G1"), (std::vector<std::string>{"b1"}));
    // A group onto another group's entry merges into that group, without a question.
    dialogs::take_asked();
    // At this point G1 holds b1 and G2 holds a1 and b2. The entries of G2 are appended to G1 in
    // their order, whichever entry of G1 was hit, and the emptied G2 disappears from the file.
    drag(row("G2"), row("b1"));
    stored = read_store();
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_EQ(group_names(stored), (std::vector<std::string>{"G1"}));
    EXPECT_EQ(labels(stored, "G1"), (std::vector<std::string>{"b1", "a1", "b2"}));
    EXPECT_EQ(tree_groups(), (std::vector<std::string>{"G1"}));
}

TEST_F(TreeTest, AMoveOfFivePixelsIsAClickThatOnlySelects) {
    write_store({{"G", {telnet("A"), ssh("B", "b.test")}}});
    const std::string before = store_dump();
    open();
    auto* vp = dialog->connection_tree->viewport();
    const QPoint start = centre(row("B"));
    QTest::mousePress(vp, Qt::LeftButton, {}, start);
    // The form is filled by the press already, before any release, so a drag also starts with its
    // row selected and loaded.
    EXPECT_EQ(dialog->ssh_host_entry->text(), "b.test") << "the press selects and fills";
    // Five pixels on both axes make about seven in a straight line, and still no drag begins. The
    // limit applies to each axis by itself and not to the distance, so one axis has to reach six.
    move_held(start + QPoint(5, 5));
    EXPECT_FALSE(dialog->drag_data.is_dragging);
    // Qt sets this attribute while a widget has a cursor of its own, so it tells whether the drag
    // pointer was set and, after the release further down, whether it was removed again.
    EXPECT_FALSE(vp->testAttribute(Qt::WA_SetCursor));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, start + QPoint(5, 5));
    EXPECT_EQ(store_dump(), before);
    ASSERT_EQ(dialog->connection_tree->selectedItems().size(), 1);
    EXPECT_EQ(dialog->connection_tree->selectedItems()[0]->text(1), "B");

    // Six pixels start a drag: the pointer turns into a hand until the release.
    QTest::mousePress(vp, Qt::LeftButton, {}, start);
    move_held(start + QPoint(-6, 0));
    EXPECT_TRUE(dialog->drag_data.is_dragging);
    EXPECT_EQ(vp->cursor().shape(), Qt::PointingHandCursor);
    // Back over the starting row: the gesture counts as a drag by now, so the release is a drop of
    // the entry on itself, which must leave the store alone.
    move_held(centre(row("B")));
    EXPECT_EQ(dialog->connection_tree->selectedItems()[0]->text(1), "B")
        << "moving never changes the selection";
    QTest::mouseRelease(vp, Qt::LeftButton, {}, centre(row("B")));
    EXPECT_FALSE(vp->testAttribute(Qt::WA_SetCursor));
    // The release also clears the remembered row, so that a later move cannot go on with a
    // finished drag.
    EXPECT_FALSE(dialog->drag_data.item);
    EXPECT_EQ(store_dump(), before) << "dropped on itself";
}

}  // namespace

// An SSH connection's forwards: added in the form's editor by typing and
// clicking, edited again in the Save Connection dialog, kept in the file as
// "tunnels", shown again when the entry is picked (an older entry shows
// none), and carried by the record Connect hands on.
TEST_F(TreeTest, ForwardsRoundTripThroughTheSavedFile) {
    // The entry has no "tunnels" key, as one saved without forwards. It serves twice: saving
    // another entry must leave it alone, and selecting it must empty the list of forwards.
    write_store({{"Work",
                  {entry({{"label", "old"},
                          {"protocol", "SSH"},
                          {"host", "o.test"},
                          {"user", "root"},
                          {"port", 22},
                          {"method", "password"},
                          {"pass", ""}})}}});
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    for (const auto& [n, text] : {std::pair{"ssh_host", "h.test"}, {"ssh_user", "root"}})
        type_into(conntest::field(dialog, n), text);
    // Belongs to this dialog only. After the dialog has been closed and opened again the pointer
    // is fetched anew.
    TunnelForwardsEditor* fe = dialog->ssh_forwards_editor;
    ASSERT_TRUE(fe->isVisible());
    for (QWidget* w : std::initializer_list<QWidget*>{
             fe->list, fe->kind_combo, fe->bind_address_entry, fe->bind_port_entry,
             fe->target_host_entry, fe->target_port_entry, fe->add_button, fe->remove_button})
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    EXPECT_EQ(fe->bind_address_entry->text(), "127.0.0.1");

    type_into(fe->bind_port_entry, "8080");
    type_into(fe->target_host_entry, "db.internal");
    type_into(fe->target_port_entry, "5432");
    QTest::mouseClick(fe->add_button, Qt::LeftButton);
    ASSERT_EQ(fe->list->topLevelItemCount(), 1);
    EXPECT_EQ(fe->list->topLevelItem(0)->text(0), "Local");
    EXPECT_EQ(fe->list->topLevelItem(0)->text(1), "127.0.0.1:8080");
    EXPECT_EQ(fe->list->topLevelItem(0)->text(2), "db.internal:5432");

    // Dynamic: no target; 0.0.0.0 is warned about.
    pick(fe->kind_combo, "Dynamic");
    EXPECT_FALSE(fe->target_host_entry->isVisible());
    EXPECT_FALSE(fe->target_port_entry->isVisible());
    type_into(fe->bind_address_entry, "0.0.0.0");
    EXPECT_TRUE(fe->warning_label->isVisible());
    EXPECT_TRUE(fe->warning_label->text().contains("0.0.0.0"));
    QTest::mouseClick(fe->add_button, Qt::LeftButton);
    EXPECT_EQ(fe->list->topLevelItemCount(), 1) << "no bind port: nothing added";
    EXPECT_TRUE(fe->warning_label->text().contains("Bind port"));
    type_into(fe->bind_port_entry, "1080");
    QTest::mouseClick(fe->add_button, Qt::LeftButton);
    ASSERT_EQ(fe->list->topLevelItemCount(), 2);
    EXPECT_EQ(fe->list->topLevelItem(1)->text(1), "0.0.0.0:1080");
    // A dynamic forward has no fixed target, so the column shows the protocol it speaks instead.
    EXPECT_EQ(fe->list->topLevelItem(1)->text(2), "SOCKS5");

    // The Save Connection dialog offers both; the dynamic one is removed there.
    int offered = -1;
    // Queued before the click for the same reason as in the "Connect via" test: the click waits
    // until the Save dialog is closed. The count noted here starts at -1, so a function that did
    // not run cannot look like an empty list.
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<SaveConnectionDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->forwards_editor, nullptr);
        TunnelForwardsEditor* e = d->forwards_editor;
        offered = e->list->topLevelItemCount();
        type_into(d->label_entry, "entry");
        const QPoint p = e->list->visualItemRect(e->list->topLevelItem(1)).center();
        // Remove works on the selected row, so the dynamic forward, the second in the list, is
        // clicked first.
        QTest::mouseClick(e->list->viewport(), Qt::LeftButton, {}, p);
        QTest::mouseClick(e->remove_button, Qt::LeftButton);
        QTest::mouseClick(d->save_button, Qt::LeftButton);
    });
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_EQ(offered, 2);
    // The forward was removed in the Save dialog, not in the form. The form's list must follow, or
    // Connect and a further save would bring back a forward that is no longer in the file.
    EXPECT_EQ(fe->list->topLevelItemCount(), 1) << "the form takes what was saved";
    const std::vector<StoredTunnel> kept = {{"local", "127.0.0.1", 8080, "db.internal", 5432}};
    const auto stored = read_store();
    ASSERT_EQ(stored.at("Work").size(), 2u);
    // The new entry is appended behind "old", so it is at position 1, and it holds the local
    // forward alone.
    EXPECT_EQ(detail_tunnels(stored.at("Work")[1]), kept);
    EXPECT_FALSE(stored.at("Work")[0].contains("tunnels")) << "the older entry is left as it was";
    dialog->close();
    ASSERT_TRUE(conntest::wait_until([&] { return dialog_gone(); }));

    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    click_row(row("entry"));
    fe = dialog->ssh_forwards_editor;
    ASSERT_EQ(fe->list->topLevelItemCount(), 1);
    EXPECT_EQ(fe->list->topLevelItem(0)->text(2), "db.internal:5432");
    // Moving from an entry with forwards to one without must clear the list; otherwise the forward
    // of "entry" would be carried over to "old".
    click_row(row("old"));
    EXPECT_EQ(fe->list->topLevelItemCount(), 0) << "an older entry has no forwards";
    // Selected once more because Connect uses what the form shows, and the form was just filled
    // from "old".
    click_row(row("entry"));
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(detail_tunnels(connected[0]), kept);
}
