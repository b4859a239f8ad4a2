// The SSH session against a real sshd: logins, the host-key question, the
// view and the set-up, switching input on and off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <set>
#include <sstream>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/timing.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_host_key_prompt.h"
#include "sessions/ssh/ssh_statistics_poller.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/top_bar_layout.h"
#include "support/settable_link.h"
#include "support/timing_guard.h"
#include "support/top_bar_faults.h"
#include "test_ssh_session_support.h"

using sshtest::SessionRig;
using sshtest::wait_until;

namespace {

// Reads the whole file in one go. A file that cannot be opened gives an empty string and no error,
// so callers that must tell a missing file from an empty one have to check for it themselves.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The key type of a known_hosts line "[host]:port type base64".
std::string key_type_of(const std::string& line) {
    std::istringstream in(line);
    std::string host, type;
    in >> host >> type;
    return type;
}

struct LoginCase {
    const char* name;
    // A function and not a ready record, because the table is built before any test body runs,
    // while the port and the keys come from the rig that each test creates for itself.
    std::function<ConnectionDetails(const SessionRig&)> details;
    bool ok;
};

class SshLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SshLogin, ConnectsOrReportsTheFailure) {
    SessionRig rig;
    // Has to come before the connection: with the server's key already known, the login must go
    // through without a host-key question, which the last check of this test confirms.
    rig.trust_server();
    auto s = rig.make(GetParam().details(rig));
    const ConnectResult r = rig.connect_on_worker(s);
    EXPECT_EQ(r.ok, GetParam().ok) << r.error;
    EXPECT_EQ(s->is_connected(), GetParam().ok);
    if (!GetParam().ok) {
        // A failed login has to explain itself, whatever the wording, as the text is what the user
        // gets to see.
        EXPECT_FALSE(r.error.empty());
    }
    EXPECT_TRUE(dialogs::take_asked().empty()) << "a known host must not be asked about";
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SshLogin,
    ::testing::Values(LoginCase{"password",
                                [](const SessionRig& r) { return r.password_details(); }, true},
                      LoginCase{"key_without_passphrase",
                                [](const SessionRig& r) { return r.key_details(false); }, true},
                      LoginCase{"key_with_passphrase",
                                [](const SessionRig& r) { return r.key_details(true); }, true},
                      LoginCase{"wrong_password",
                                [](const SessionRig& r) {
                                    auto d = r.password_details();
                                    // Everything else stays as in the "password" case, which is
                                    // expected to log in, so only the password can cause the
                                    // failure.
                                    d["pass"] = "not-the-password";
                                    return d;
                                },
                                false},
                      LoginCase{"key_with_wrong_passphrase",
                                [](const SessionRig& r) {
                                    auto d = r.key_details(true);
                                    // The same encrypted key as in the case that succeeds; only
                                    // the passphrase differs.
                                    d["key_passphrase"] = "wrong";
                                    return d;
                                },
                                false},
                      LoginCase{"port_as_text",
                                [](const SessionRig& r) {
                                    auto d = r.password_details();
                                    // The port is handed over as a string here, and the login must
                                    // work just the same.
                                    d["port"] = std::to_string(r.sshd.port());
                                    return d;
                                },
                                true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Two sessions log in one after the other against the same known_hosts file. The first is asked
// and answers Yes, the second must find the stored key and stay silent.
TEST(SshHostKey, UnknownKeyAcceptedIsStoredAndNotAskedAgain) {
    SessionRig rig;
    // An entry for another host must survive the update.
    std::filesystem::create_directories(rig.known_hosts().parent_path());
    const std::string foreign = rig.sshd.foreign_known_hosts_line("ed25519");
    // Keeps the key type and the key of the foreign line and swaps its first field for another
    // host, so the result is a well-formed entry that has nothing to do with the test server.
    const std::string other = "[10.1.2.3]:2222 " + foreign.substr(foreign.find(' ') + 1);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the session reads it.
    std::ofstream(rig.known_hosts()) << other << "\n";

    // The answer must be in place before connecting, because the question comes up in the middle
    // of the login.
    dialogs::set_next_answer(QMessageBox::Yes);
    auto s = rig.make(rig.password_details());
    const ConnectResult r = rig.connect_on_worker(s);
    ASSERT_TRUE(r.ok) << r.error;
    // Taking the list also empties it, so the check after the second login sees only questions
    // asked since this point.
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Question);
    EXPECT_EQ(asked[0].title, QStringLiteral("Unknown Host Key"));
    const QString text = asked[0].text;
    const std::string type = key_type_of(rig.sshd.known_hosts_line());
    EXPECT_TRUE(text.startsWith(
        QStringLiteral("The authenticity of host '127.0.0.1' can't be established.\nKey type: ") +
        QString::fromStdString(type) + QStringLiteral("\nFingerprint: ")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\nAre you sure you want to continue connecting?")));
    // The first section takes all that follows "Fingerprint: ", the second cuts that at the first
    // line break, which leaves the fingerprint without the closing question.
    const QString fp =
        text.section(QStringLiteral("Fingerprint: "), 1).section(QLatin1Char('\n'), 0, 0);
    // Lower-case pairs of hex digits joined by colons, such as "0a:1b:2c", with at least two
    // pairs. The number of pairs is left open, so the test does not depend on the hash in use.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2})+$")).match(fp).hasMatch())
        << fp.toStdString();

    const std::string stored = read_all(rig.known_hosts());
    EXPECT_NE(stored.find(other), std::string::npos) << "other entries are kept";
    EXPECT_NE(stored.find("127.0.0.1"), std::string::npos);

    // No answer is prepared this time, since the key stored by the first login has to be enough.
    auto again = rig.make(rig.password_details());
    const ConnectResult r2 = rig.connect_on_worker(again);
    EXPECT_TRUE(r2.ok) << r2.error;
    EXPECT_TRUE(dialogs::take_asked().empty());
}

TEST(SshHostKey, UnknownKeyRefusedFailsWithTheUsersWords) {
    SessionRig rig;
    dialogs::set_next_answer(QMessageBox::No);
    auto s = rig.make(rig.password_details());
    const ConnectResult r = rig.connect_on_worker(s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Connection rejected by user.");
    EXPECT_EQ(dialogs::take_asked().size(), 1u);
    EXPECT_FALSE(s->is_connected());
    // Passes both when no known_hosts file was created and when one exists without the server's
    // address: a refusal must not leave the key behind.
    EXPECT_FALSE(std::filesystem::exists(rig.known_hosts()) &&
                 read_all(rig.known_hosts()).find("127.0.0.1") != std::string::npos);

    // The failed view shows the refusal below the top bar.
    s->_build_failed_ui(QStringLiteral("Connection Failed\n") + QString::fromStdString(r.error));
    // The label is looked up by its object name anywhere below the frame, so renaming it in the
    // view breaks this test even if the text is still shown.
    auto* msg = rig.frame->findChild<QLabel*>(QStringLiteral("message_label"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->text(), QStringLiteral("Connection Failed\nConnection rejected by user."));
}

TEST(SshHostKey, ChangedKeyIsRefusedWithoutAQuestion) {
    SessionRig rig;
    const std::string type = key_type_of(rig.sshd.known_hosts_line());
    // A search with rfind from position 0 only tests the start of the string. "ssh-ed25519"
    // becomes "ed25519", while a type such as "ecdsa-sha2-nistp256" becomes plain "ecdsa", the
    // form in which the fixture is asked for a key.
    std::string kind = type.rfind("ssh-", 0) == 0 ? type.substr(4) : "ecdsa";
    if (type.rfind("ecdsa", 0) == 0) kind = "ecdsa";
    std::filesystem::create_directories(rig.known_hosts().parent_path());
    const std::string forged = rig.sshd.foreign_known_hosts_line(kind);
    // If the types differed, the stored entry would no longer stand for a changed key and the test
    // would check a different situation.
    ASSERT_EQ(key_type_of(forged), type) << "same key type, other key";
    std::ofstream(rig.known_hosts()) << forged << "\n";

    auto s = rig.make(rig.password_details());
    const ConnectResult r = rig.connect_on_worker(s);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("127.0.0.1"), std::string::npos) << r.error;
    EXPECT_TRUE(dialogs::take_asked().empty()) << "a changed key is never offered";
    // Compares the whole file, including the line break written above, so an appended entry is
    // noticed as well as a replaced one.
    EXPECT_EQ(read_all(rig.known_hosts()), forged + "\n") << "the stored key stays";
}

// The view comes up in two stages. build_ui() creates the widgets and fills the local tree, while
// the shell, the remote listing and the scheduled polls are checked only after finish_setup().
TEST(SshView, BuildsTheFullViewThenTheSetUpFillsTheRemoteTree) {
    SessionRig rig;
    rig.trust_server();
    auto s = rig.make(rig.password_details());
    ASSERT_TRUE(rig.connect_on_worker(s).ok);
    s->build_ui(true);
    // Wide enough for the whole bar in one row.
    rig.frame->resize(1600, 700);
    // Widget positions are settled by layout events, so these have to be handled before the
    // coordinates below mean anything.
    sshtest::pump(100);

    // The top bar from left to right.
    QStringList bar;
    // The casts give the list a single element type; buttons and labels together would not let the
    // compiler deduce one.
    for (QWidget* w : {static_cast<QWidget*>(s->disconnect_button()),
                       static_cast<QWidget*>(s->server_identity_label()),
                       static_cast<QWidget*>(s->statistics().check_internet_button()),
                       static_cast<QWidget*>(s->devices_button()),
                       static_cast<QWidget*>(s->statistics().storage_label()),
                       static_cast<QWidget*>(s->statistics().ram_label()),
                       static_cast<QWidget*>(s->statistics().temp_label()),
                       static_cast<QWidget*>(s->statistics().cpu_label()),
                       static_cast<QWidget*>(s->maximize_btn())}) {
        ASSERT_NE(w, nullptr);
        // Positions are translated into the frame's coordinates, because x() alone is relative to
        // each widget's own parent and could not be compared across parents.
        bar << QString::number(w->mapTo(rig.frame.get(), QPoint(0, 0)).x());
    }
    // Strictly increasing, so two widgets starting at the same x fail too.
    for (int i = 1; i < bar.size(); ++i) EXPECT_LT(bar[i - 1].toInt(), bar[i].toInt()) << i;
    // These four texts are the placeholders shown until the first figures arrive. The statistics
    // test at the end of the file relies on the CPU and RAM ones to tell whether figures have come
    // in.
    EXPECT_EQ(s->statistics().cpu_label()->text(), QStringLiteral("CPU: -- %"));
    EXPECT_EQ(s->statistics().temp_label()->text(), QString::fromUtf8("Temp: -- \u00B0C"));
    EXPECT_EQ(s->statistics().ram_label()->text(), QStringLiteral("RAM: --/--"));
    EXPECT_EQ(s->statistics().storage_label()->text(), QStringLiteral("Disk: --/--"));
    EXPECT_EQ(s->browser().local_header()->text(), QStringLiteral("Local System"));
    EXPECT_EQ(s->browser().remote_header()->text(), QStringLiteral("Remote Server"));
    EXPECT_EQ(s->terminal().prompt_label()->text(), QStringLiteral("$"));
    EXPECT_EQ(s->browser().local_tree()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(s->browser().remote_tree()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(s->browser().local_tree()->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(s->browser().local_tree()->headerItem()->text(1), QStringLiteral("Size"));
    EXPECT_EQ(s->browser().local_tree()->headerItem()->text(2), QStringLiteral("Type"));

    // Right after the view: input enabled, remote tree empty, no shell yet.
    EXPECT_TRUE(s->terminal().input()->isEnabled());
    EXPECT_EQ(s->browser().remote_tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(s->shell_channel());
    // The local tree needs no server, so it is filled before the set-up has run.
    EXPECT_GT(s->browser().local_tree()->topLevelItemCount(), 0);

    s->finish_setup();
    // All conditions are needed together: a listing that has not begun is not pending either, so
    // only the row count shows that it has really arrived.
    ASSERT_TRUE(wait_until([&] {
        return s->shell_channel() && s->sftp_channel() && !s->browser().remote_listing_pending() &&
               s->browser().remote_tree()->topLevelItemCount() > 0;
    }));
    EXPECT_EQ(s->browser().remote_path(), testsupport::SshdFixture::home().string());
    EXPECT_EQ(s->browser().login_folder(), testsupport::SshdFixture::home().string());
    // The row leading upwards comes first, ahead of the folder's own entries.
    EXPECT_EQ(SshRemoteBrowser::tree_row_type(s->browser().remote_tree()->topLevelItem(0)),
              "Parent Directory");
    EXPECT_TRUE(s->link().reconnect_job() != nullptr) << "the link check is scheduled";
    EXPECT_TRUE(s->statistics().stats_job() != nullptr);
    // The reader streams the shell's greeting or prompt into the output area.
    EXPECT_TRUE(wait_until([&] { return !sshtest::output_text(*s).empty(); }));
    // No nano on the test server.
    sshtest::pump(500);
    // The value is false before any check has run as well, and there is no change to wait for,
    // hence the fixed pause before it is read.
    EXPECT_FALSE(s->terminal().nano_installed());
}

// From the bar's minimum width to wide, with the longest status the
// identity label takes and wide figures: at every width nothing overlaps or
// leaves the bar, buttons keep their
// captions, and the identity label is whole (cut only below the width of
// Disconnect, the label and Maximize side by side, then with its text as
// tooltip and accessible name); the bar never takes more rows as it widens.
TEST(SshView, TopBarFitsEveryWidth) {
    SessionRig rig;
    rig.trust_server();
    auto s = rig.make(rig.password_details());
    ASSERT_TRUE(rig.connect_on_worker(s).ok);
    s->build_ui(true);
    // The status and the figures are set before anything is measured, because the size hints used
    // below depend on the texts in the labels.
    s->show_status(QStringLiteral("Reconnect Failed. Retrying..."), CPU_WARN_COLOR, false);
    s->statistics().update_info_labels(12.34, 125.67, "1000G", "2000G");
    s->statistics().update_stat_labels(99.9, 61.5);
    sshtest::pump(50);
    QWidget* bar = s->server_identity_label()->parentWidget();
    // The cast gives null if the bar uses another layout class, and row_count() is needed below.
    auto* layout = dynamic_cast<TopBarLayout*>(bar->layout());
    ASSERT_TRUE(layout);
    // The narrowest width at which the label must be whole: the three size hints plus 22 pixels (2
    // * 6 + 10). A narrower bar may shorten the text; from this width on, the tooltip must be
    // empty.
    const int whole_identity = s->disconnect_button()->sizeHint().width() +
                               s->server_identity_label()->sizeHint().width() +
                               s->maximize_btn()->sizeHint().width() + 2 * 6 + 10;
    // Starts higher than the row count expected at the first width. After that it holds the count
    // of the previous width, which makes the comparison in the loop a check that rows never
    // increase.
    int rows = 99;
    std::string faults;
    // As in a grid cell, the frame may be narrower than the panes below ask.
    rig.frame->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // Lifting the layout's constraint does not undo a minimum size already set on the frame, so
    // that is cleared as well. Otherwise the narrow widths would never be reached.
    rig.frame->setMinimumSize(0, 0);
    const int narrowest = layout->minimumSize().width();
    // Makes sure the sweep really begins at a narrow bar; with a large minimum the hard cases
    // would be skipped unnoticed.
    ASSERT_LT(narrowest, 300);
    // Stops at the first width with a fault, so the report names the narrowest tested one that
    // fails. With steps of 7 the last width lies between 1694 and 1700.
    for (int width = narrowest; width <= 1700 && faults.empty(); width += 7) {
        rig.frame->resize(width, 700);
        // The frame is resized, but the bar is what gets measured, and it follows only once the
        // layout has passed the new width on.
        ASSERT_TRUE(wait_until([&] { return bar->width() == width; }, 2000)) << width;
        // Delivers layout requests still in the queue, so the geometry examined next is final for
        // this width.
        QApplication::sendPostedEvents();
        const bool may_elide = width < whole_identity;
        faults = testsupport::joined_lines(testsupport::bar_faults(*s, may_elide));
        if (!faults.empty()) faults = "at " + std::to_string(width) + " px:\n" + faults;
        EXPECT_LE(layout->row_count(), rows) << width;
        rows = layout->row_count();
        if (width >= whole_identity) {
            EXPECT_TRUE(s->server_identity_label()->toolTip().isEmpty()) << width;
        }
    }
    EXPECT_EQ(faults, "");
    // This is the count at the last width tried. After an early stop on a fault it belongs to that
    // narrower width, so look at the fault first.
    EXPECT_EQ(rows, 1) << "one row when wide";
}

// Input depends on two conditions, being active and being connected. The first half switches the
// active state on a live session, the second half takes the link away from a session without a
// server.
TEST(SshView, OnlyTheActiveConnectedSessionTakesInputAndTreeActions) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string start = s->browser().remote_path();
    rig.sshd.run_as_user("mkdir -p " + ssh_browser::shell_quote(start + "/inner"));
    // The folder was created on the server behind the session's back, so the listing has to be
    // fetched again before its row can be found.
    s->populate_remote_treeview();
    ASSERT_TRUE(sshtest::wait_for_remote_path(*s, start));

    // Looks through the top-level rows at the time of the call and gives nullptr if none has the
    // name. Rows are looked up again for each use and not kept across listings.
    auto find_row = [&](const std::string& name) -> QTreeWidgetItem* {
        for (int i = 0; i < s->browser().remote_tree()->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(s->browser().remote_tree()->topLevelItem(i)) ==
                name)
                return s->browser().remote_tree()->topLevelItem(i);
        return nullptr;
    };
    // Item views receive mouse events through their viewport, and visualItemRect() uses the
    // viewport's coordinates too. The single click goes first because a real double click also
    // begins with an ordinary press and release.
    auto double_click = [&](QTreeWidgetItem* item) {
        sshtest::pump(100);  // rows are laid out lazily
        const QPoint at = s->browser().remote_tree()->visualItemRect(item).center();
        QTest::mouseClick(s->browser().remote_tree()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(s->browser().remote_tree()->viewport(), Qt::LeftButton, {}, at);
    };

    s->set_interactive(false);
    EXPECT_FALSE(s->terminal().input()->isEnabled());
    // Reset to zero so that any recorded activity shows up as a larger value.
    s->set_last_activity_time(0);
    QTreeWidgetItem* inner = find_row("inner");
    ASSERT_NE(inner, nullptr);
    double_click(inner);
    // Nothing is supposed to happen here, so there is no condition to wait for. The pause gives a
    // wrongly started change of folder time to show.
    sshtest::pump(300);
    EXPECT_EQ(s->browser().remote_path(), start) << "an inactive session ignores double clicks";
    EXPECT_GT(s->last_activity_time(), 0) << "left clicks still count as activity";

    s->set_interactive(true);
    EXPECT_TRUE(s->terminal().input()->isEnabled());
    double_click(find_row("inner"));
    EXPECT_TRUE(sshtest::wait_for_remote_path(*s, start + "/inner"));

    // A session that is not connected (its link lost) stays disabled even
    // when made active: a view without a server, its link set by hand.
    QWidget frame;
    // The frame is declared before this pointer and so is destroyed after it.
    auto lost = std::make_shared<testsupport::SettableLink<SSHSession>>(
        SessionContext{&frame, ConnectionDetails{{"label", "lost"}}, 1, nullptr, {}});
    lost->set_connected(true);
    lost->build_ui(false);
    lost->set_interactive(true);
    // Proves that the input can be enabled in this set-up, so that the disabled state below is due
    // to the lost link alone.
    ASSERT_TRUE(lost->terminal().input()->isEnabled());
    lost->set_connected(false);
    // The same call as before with only the link changed: asking for an active session must not
    // override the missing connection.
    lost->set_interactive(true);
    EXPECT_FALSE(lost->terminal().input()->isEnabled());
}

}  // namespace

namespace {

// Takes the way through the application window: add_session() gets only the login record, and the
// test then has to find the resulting session in the registry.
TEST(SshRegistry, AnSshRecordHandedToAddSessionLogsInAndShowsTheFullView) {
    SessionRig rig;
    rig.trust_server();
    rig.app->show();
    sshtest::pump(300);  // the window's start-up sequence runs first
    rig.app->add_session(rig.key_details(true));
    std::shared_ptr<SSHSession> s;
    // Each try goes through the registry again, as the session may appear only later; the cast
    // skips sessions of other kinds. The order of the conditions matters: the session is tested
    // before it is used, and the tree before its rows are counted, because either may not exist
    // yet.
    ASSERT_TRUE(wait_until([&] {
        for (auto& [id, b] : rig.app->registry().sessions())
            if (auto ssh = std::dynamic_pointer_cast<SSHSession>(b)) s = ssh;
        return s && s->shell_channel() && s->sftp_channel() &&
               !s->browser().remote_listing_pending() && s->browser().remote_tree() &&
               s->browser().remote_tree()->topLevelItemCount() > 0;
    })) << "no SSH session with its set-up done";
    EXPECT_TRUE(s->is_connected());
    // Only the end of the text is compared, so anything the label puts in front of the identity
    // does not matter.
    EXPECT_TRUE(s->server_identity_label()->text().endsWith(QStringLiteral("test@sshd")));
    EXPECT_TRUE(sshtest::wait_for_output(*s, "$ "));
    EXPECT_TRUE(dialogs::take_asked().empty());
}

}  // namespace

namespace {

// The intervals a session's pending runs were armed with, stage by stage.
struct ArmedIntervals {
    // Sets, because the same interval is seen many times while polling and should count once. The
    // order in which intervals appeared is not kept.
    std::set<int> stats, info, link;
};

// A job that does not exist or is not running adds nothing. An interval is caught only while its
// timer is armed, so this has to be called more often than the timers fire.
void note_armed(QTimer* job, std::set<int>& into) {
    if (job && job->isActive()) into.insert(job->interval());
}

}  // namespace

// Many sessions must not poll their servers at the same instant: the run after
// a loop's first waits the interval plus the session's own phase, every later
// run the documented interval alone.
TEST(SshStatistics, EachSessionsLoopsRunAtItsOwnPhaseWithTheDocumentedIntervals) {
    testsupport::TimingGuard timing_guard;
    // Shortened so that several rounds fit into the test, and set before the sessions exist so
    // that their loops start with these values.
    timing().stats_interval_ms = 400;
    timing().sysinfo_interval_ms = 900;
    timing().link_check_ms = 700;
    {
        // The inner block ends the rig and the sessions before the timing guard goes, so the short
        // intervals stay in force for as long as they live.
        SessionRig rig;
        rig.trust_server();
        const std::vector<int> ids = {0, 1, 2};
        // Declared before the sessions, so the vector of sessions is destroyed first and the
        // frames they were given are still there at that moment.
        std::vector<std::unique_ptr<QWidget>> frames;
        std::vector<std::shared_ptr<SSHSession>> sessions;
        for (int id : ids) {
            frames.push_back(std::make_unique<QWidget>());
            auto s = std::make_shared<SSHSession>(
                rig.app->session_context(id, frames.back().get(), rig.password_details()));
            ASSERT_TRUE(rig.connect_on_worker(s).ok);
            s->build_ui(true);
            s->finish_setup();
            sessions.push_back(s);
        }
        // The first run has its own delay, the second adds the phase, later ones use the plain
        // interval. For statistics that is {1000, 400 + phase, 400}. For the link check the first
        // delay equals the interval, so the set shrinks to {700, 700 + phase}, and a phase of 0
        // would leave one value fewer in either case.
        const auto expected = [](int id, int first, int interval) {
            return std::set<int>{first, interval + phase_ms(id, interval), interval};
        };
        std::vector<ArmedIntervals> seen(sessions.size());
        // Every call first records what is armed in all sessions and only then decides, so an
        // early false for one session never costs a sample of another.
        const auto all_seen = [&] {
            for (size_t i = 0; i < sessions.size(); ++i) {
                note_armed(sessions[i]->statistics().stats_job(), seen[i].stats);
                note_armed(sessions[i]->statistics().system_info_job(), seen[i].info);
                note_armed(sessions[i]->link().reconnect_job(), seen[i].link);
            }
            // Compares sizes with those of the expected sets and not with a fixed 3, since equal
            // values merge. The contents are left to the checks below, where a wrong interval is
            // printed and does not just run into the time limit.
            for (size_t i = 0; i < sessions.size(); ++i)
                if (seen[i].stats.size() < expected(ids[i], 1000, 400).size() ||
                    seen[i].info.size() < expected(ids[i], 2000, 900).size() ||
                    seen[i].link.size() < expected(ids[i], 700, 700).size())
                    return false;
            return true;
        };
        // Does not abort on a timeout, so the comparisons that follow still show which interval of
        // which session was not seen.
        EXPECT_TRUE(wait_until(all_seen, 20000));
        for (size_t i = 0; i < sessions.size(); ++i) {
            EXPECT_EQ(seen[i].stats, expected(ids[i], 1000, 400)) << "session " << ids[i];
            EXPECT_EQ(seen[i].info, expected(ids[i], 2000, 900)) << "session " << ids[i];
            EXPECT_EQ(seen[i].link, expected(ids[i], 700, 700)) << "session " << ids[i];
        }
        // Without this, a phase that is the same for every session would satisfy all the checks
        // above, since they use phase_ms() themselves.
        EXPECT_NE(phase_ms(1, 400), phase_ms(2, 400));
        // The figures come as before.
        EXPECT_TRUE(wait_until([&] {
            // Each session must have replaced both placeholders; one that still shows either keeps
            // the wait going.
            for (auto& s : sessions)
                if (s->statistics().cpu_label()->text() == QStringLiteral("CPU: -- %") ||
                    s->statistics().ram_label()->text() == QStringLiteral("RAM: --/--"))
                    return false;
            return true;
        }));
        // Closes the sessions explicitly while their frames and the application still exist.
        for (auto& s : sessions) s->on_closing();
    }
}
