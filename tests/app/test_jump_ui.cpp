// What a user does with jump hosts and ~/.ssh/config in the real window:
// the New Connection dialog, typed into, reaches a server that only the
// bastion can reach (the bastion's sshd in namespace A, the target's in B,
// no route from here to B), and the "SSH config" group lists the user's
// aliases and copies one into the saved connections.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/main_app_window.h"
#include "common/timing.h"
#include "protocols/ssh/ssh_hop_pool.h"
#include "sessions/ssh/ssh_host_key_prompt.h"
#include "sessions/ssh/ssh_passphrase_prompt.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/credentials_manager.h"
#include "support/event_loop.h"
#include "support/main_window.h"
#include "support/net_namespaces.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "test_ssh_session_support.h"
#include "windows/connection_dialog.h"
#include "windows/save_connection_dialog.h"

using testsupport::SshdFixture;
using namespace std::chrono_literals;

namespace {

// Reads in binary mode, so the bytes come back unchanged. A file that is not there gives an empty
// string, which lets the callers poll for a log or a download that has yet to appear.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// python3's http.server inside B on B's own 127.0.0.1: only the target
// itself reaches it.
struct HttpInB {
    static constexpr int PORT = 8080;  // nothing else listens in B
    testsupport::TempDir dir{"tovarin-http-b"};
    std::string page = "served behind the bastion\n";
    std::string blob;
    // Declared after dir, so it is also destroyed before it: the directory being served outlives
    // the process.
    testsupport::Process server;
    explicit HttpInB(const testsupport::NetNamespace& b) {
        // Opens the directory to other users, so that entering it does not depend on which user
        // the server runs as.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::ofstream(dir.path() / "page.txt") << page;
        for (int i = 0; i < (1 << 20) + 777; ++i) blob += static_cast<char>((i * 7919 + i / 251) & 0xff);
        std::ofstream(dir.path() / "blob.bin", std::ios::binary) << blob;
        const auto log = dir.path() / "http.log";
        server = testsupport::Process(
            b.enter({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                     "--directory", dir.path().string(), std::to_string(PORT)}),
            log.string());
        // Waits until the server says that it listens, so no test can ask for a page too early.
        // After 10 s it gives up and puts the log into the error.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read_file(log).find("Serving HTTP") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("http.server did not start in B: " + read_file(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HttpInB() { server.stop(); }
};

// The members depend on their order: net is built first because the servers take their namespaces
// and addresses from it, and it is destroyed last, after everything that runs inside it.
struct World {
    testsupport::JumpTopology net;
    SshdFixture bastion{options(&net.a(), net.a_address())};
    SshdFixture target{options(&net.b(), net.b_address())};
    HttpInB http{net.b()};
    // Static because it is called from the member initializers above, while the World is still
    // being built.
    static SshdFixture::Options options(const testsupport::NetNamespace* ns,
                                        const std::string& addr) {
        SshdFixture::Options o;
        o.net = ns;
        o.listen_address = addr;
        return o;
    }
};
// Shared by all tests of the suite: the namespaces and servers are built once before the first
// test and torn down after the last. A test that stops a server has to start it again for those
// that follow.
World* world = nullptr;

// Finds the first visible top-level window of type T; an empty title accepts any title. It returns
// null while there is none, so it can serve directly as the condition of a wait.
template <class T>
T* shown_top_level(const QString& title = {}) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w);
            t && t->isVisible() && (title.isEmpty() || t->windowTitle() == title))
            return t;
    return nullptr;
}

// Counts the passphrase prompts that appear.
class PromptCounter : public QObject {
  public:
    int shown = 0;

  protected:
    // Installed on the application, so it sees the events of every object in the GUI thread. Type
    // and title are both compared, so other input dialogs do not count. Returning false passes
    // each event on unchanged.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show)
            if (auto* d = qobject_cast<QInputDialog*>(o);
                d && d->windowTitle() == QString::fromUtf8(ssh_passphrase::TITLE))
                ++shown;
        return false;
    }
};

// Types through real mouse and key events, so the field reacts as it does to a user. What the
// field already holds is selected and deleted first, so the text replaces a preset value instead
// of being added to it.
void type_into(QWidget* field, const QString& text) {
    ASSERT_TRUE(field);
    field->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(field, Qt::LeftButton);
    if (auto* line = qobject_cast<QLineEdit*>(field)) line->selectAll();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// The text of the failed view a session shows, or "" while there is none.
QString failed_view_text() {
    // Looks through all widgets, not only windows, because the label sits inside the main window.
    // The first match wins, so a test that makes several attempts has to remove a failed session
    // before the next one.
    for (QWidget* w : QApplication::allWidgets())
        if (auto* l = qobject_cast<QLabel*>(w);
            l && l->isVisible() && l->text().startsWith(QStringLiteral("Connection Failed")))
            return l->text();
    return {};
}

// The text of a shown label that holds part, or "" while there is none.
QString shown_label_with(const QString& part) {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* l = qobject_cast<QLabel*>(w); l && l->isVisible() && l->text().contains(part))
            return l->text();
    return {};
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// No hop of an earlier test is still open (a live hop would be shared
// instead of checked and logged into again).
void wait_for_no_hops() {
    // Waits instead of checking once, since a hop may still be closing when the test before it has
    // ended.
    ASSERT_TRUE(testsupport::wait_until([] { return SshHopPool::shared().live_hops() == 0; }, 20s));
}

class JumpUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!world) world = new World;
    }
    static void TearDownTestSuite() {
        // The pointer is cleared as well, so a repeated run of the suite in the same process
        // builds a new World instead of using the deleted one.
        delete world;
        world = nullptr;
    }
    // Both servers' keys known, the shown, active window, and the bastion
    // saved in group "Jump": with a password, or with the encrypted key and
    // no passphrase stored.
    enum class BastionLogin { password, key_without_passphrase };
    // The host keys are written before the window starts. The bastion is saved afterwards, because
    // the store belongs to the window, but before a dialog opens, so that "bastion" can be named
    // there.
    void start_with_saved_bastion(BastionLogin login) {
        world->bastion.trust_host_key(known_hosts_);
        world->target.trust_host_key(known_hosts_);
        w_.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
        ConnectionDetails bastion = world->bastion.login_record("bastion");
        // The record starts out as a password login. For the key login the password is emptied, so
        // that only the key can log in, and the empty passphrase is what makes the question
        // appear.
        if (login == BastionLogin::key_without_passphrase) {
            bastion["method"] = "key";
            bastion["pass"] = "";
            bastion["key_path"] = world->bastion.key_with_passphrase_path().string();
            bastion["key_passphrase"] = "";
        }
        SavedConnections saved;
        saved.emplace("Jump", std::vector<ConnectionDetails>{bastion});
        w_->stores().cred_manager->save_credentials(saved);
    }
    // Opens New Connection, shown and active, in w_.
    ConnectionDialog* open_dialog() {
        w_->open_connection_dialog();
        ConnectionDialog* dialog = nullptr;
        // The condition assigns and tests in one step, so the dialog is set as soon as the wait
        // succeeds.
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return (dialog = shown_top_level<ConnectionDialog>()); }, 5s));
        // The fatal assertions of GoogleTest need a function that returns void. This one returns a
        // pointer, so it records a failure and hands null to the caller, which asserts on it.
        if (!dialog) return nullptr;
        dialog->activateWindow();
        // Keyboard focus works only in the active window, so typing has to wait for this.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        return dialog;
    }
    // Types the target (password login) into the dialog as a user does.
    static void type_target(ConnectionDialog& dialog) {
        type_into(dialog.ssh_host_entry, QString::fromStdString(world->target.host()));
        type_into(dialog.ssh_port_entry, QString::number(world->target.port()));
        type_into(dialog.ssh_user_entry, QString::fromStdString(SshdFixture::user()));
        type_into(dialog.ssh_password_entry, QString::fromStdString(SshdFixture::password()));
    }
    // New Connection: the target, "Connect via", then Connect.
    void connect_target_via(const QString& via) {
        // Returns after the click without waiting for the connection; the callers poll for the
        // prompt, a question or a failure. A failed assertion here leaves only this helper, not
        // the test that called it.
        ConnectionDialog* dialog = open_dialog();
        ASSERT_TRUE(dialog);
        type_target(*dialog);
        type_into(dialog->ssh_via_combo->lineEdit(), via);
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
    }
    // Session id's once its command field is shown and takes input and the
    // terminal shows the shell's prompt ("$ ") after the last line holding
    // since; null after the time-out.
    std::shared_ptr<SSHSession> wait_for_prompt(int id, const std::string& since = {},
                                                std::chrono::milliseconds limit = 30s) {
        std::shared_ptr<SSHSession> s;
        const bool up = testsupport::wait_until(
            [&] {
                // Looked up again at every poll, so the wait can begin before the session exists.
                s = std::dynamic_pointer_cast<SSHSession>(w_->registry().session(id));
                QWidget* field = s ? s->command_field() : nullptr;
                if (!field || !field->isVisible() || !field->isEnabled()) return false;
                const std::string shown = sshtest::output_text(*s);
                // The last occurrence counts, so an older line with the same text does not end the
                // wait early. With an empty since the whole text is searched from its start.
                const size_t from = since.empty() ? 0 : shown.rfind(since);
                // size() - 2 is where the closing "$ " begins, and it must not lie before the end
                // of since. If "abc" is found at 10 and the text is 15 long, the prompt begins at
                // 13 and 10 + 3 = 13, so it counts. The ends_with test comes first and keeps the
                // subtraction from wrapping on a short text.
                return from != std::string::npos && shown.ends_with("$ ") &&
                       shown.size() - 2 >= from + since.size();
            },
            limit);
        EXPECT_TRUE(up) << (s ? sshtest::output_text(*s) : std::string("no session"));
        return up ? s : nullptr;
    }

    // The order matters: known_hosts_ is computed from home_, and the window is declared last so
    // that it is destroyed first, while the home directory and the timing are still in place.
    testsupport::TempHome home_;
    testsupport::FastTiming fast_;
    const std::filesystem::path known_hosts_ = home_.path() / ".ssh" / "known_hosts";
    std::unique_ptr<MainAppWindow> w_;
};

TEST_F(JumpUi, DialogConnectsViaSavedBastionAndReconnectsWhenItIsBack) {
    // Short times keep the loss of the link and the reconnect at the end of the test well within
    // their waits of 30 s and 60 s.
    timing().link_check_ms = 500;
    timing().reconnect_base_s = 0.5;
    timing().reconnect_cap_s = 1.0;
    start_with_saved_bastion(BastionLogin::key_without_passphrase);
    MainAppWindow* w = w_.get();

    PromptCounter prompts;
    // Installed before the first connection and kept over the reconnect, so the count covers the
    // whole life of the session.
    qApp->installEventFilter(&prompts);
    const int id = w->registry().next_session_id();
    ConnectionDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog);
    type_target(*dialog);
    // The added rows fit above the action row of the fixed-size dialog.
    const int via_bottom =
        dialog->ssh_via_combo->mapTo(dialog, QPoint(0, dialog->ssh_via_combo->height())).y();
    // mapTo gives both positions in the dialog's coordinates, so they can be compared: the lower
    // edge of the combo box has to lie above the upper edge of the status label.
    EXPECT_LT(via_bottom, dialog->status_label->mapTo(dialog, QPoint(0, 0)).y());
    // The combo box also must not have been squeezed below its smallest useful height to make it
    // fit.
    EXPECT_GE(dialog->ssh_via_combo->height(), dialog->ssh_via_combo->minimumSizeHint().height());
    type_into(dialog->ssh_via_combo->lineEdit(), QStringLiteral("bastion"));
    QTest::mouseClick(dialog->connect_button, Qt::LeftButton);

    // The bastion's key asks for its passphrase once, masked.
    QInputDialog* ask = nullptr;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (ask = shown_top_level<QInputDialog>(ssh_passphrase::TITLE)); }, 20s));
    EXPECT_TRUE(ask->labelText().contains(QStringLiteral("Jump host bastion")))
        << ask->labelText().toStdString();
    auto* field = ask->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // The prompt has to be the active window for its field to hold the keyboard focus. Return then
    // accepts the dialog as it would for a user.
    ask->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ask));
    QTest::keyClicks(field, QString::fromStdString(SshdFixture::key_passphrase()));
    QTest::keyClick(field, Qt::Key_Return);

    const std::shared_ptr<SSHSession> s = wait_for_prompt(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(prompts.shown, 1);
    // One jump shows that the session really goes through the bastion, which the prompt alone does
    // not tell.
    EXPECT_EQ(s->connection()->jump_count(), 1);

    // The terminal: typed, answered by the server in B.
    sshtest::type_command(*s, "echo seen-from-$((40+2)) $SSH_CONNECTION");
    ASSERT_TRUE(sshtest::wait_for_output(*s, "seen-from-42 " + world->net.a_seen_from_b()))
        << sshtest::output_text(*s);

    // SFTP through the browser: the remote pane follows cd; the file's row,
    // clicked, is downloaded as the menu does it.
    const std::string content = "through the bastion\n";
    // The file is made on the target directly and not through the session, so the download is the
    // first thing that depends on the SFTP path.
    ASSERT_EQ(world->target.run_as_user("printf 'through the bastion\\n' > " +
                                        (world->target.user_dir() / "hop.txt").string()),
              0);
    sshtest::type_command(*s, "cd " + world->target.user_dir().string());
    ASSERT_TRUE(sshtest::wait_for_remote_path(*s, world->target.user_dir().string()));
    QTreeWidget* remote = s->browser().remote_tree();
    QTreeWidgetItem* row = nullptr;
    // The rows are searched anew at each poll, since the listing may arrive after the path has
    // changed.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (int i = 0; i < remote->topLevelItemCount(); ++i)
                if (SshRemoteBrowser::tree_row_name(remote->topLevelItem(i)) == "hop.txt")
                    row = remote->topLevelItem(i);
            return row != nullptr;
        },
        10s));
    // The click goes to a position in the tree's viewport, so the row has to be scrolled into view
    // before its rectangle is taken.
    remote->scrollToItem(row);
    QTest::mouseClick(remote->viewport(), Qt::LeftButton, {}, remote->visualItemRect(row).center());
    ASSERT_TRUE(row->isSelected());
    s->transfers().download_selected_file();
    const auto local = std::filesystem::path(s->download_dir()) / "hop.txt";
    // Compares the whole content, so a file that exists but is only partly written keeps the wait
    // going.
    ASSERT_TRUE(testsupport::wait_until([&] { return read_file(local) == content; }, 20s)) << local;

    // The bastion goes: the session loses its link; back, it reconnects
    // through it without asking the passphrase again.
    world->bastion.stop();
    // The bastion may come back only after the loss has been noticed. If it were started earlier,
    // the session might never see the break and the reconnect would not be tested.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !shown_label_with(QStringLiteral("' was lost at ")).isEmpty(); }, 30s))
        << "the notice of the lost link";
    world->bastion.start();
    // The prompt has to follow the success notice. Without that text the prompt left over from
    // before the break would end the wait at once.
    ASSERT_TRUE(wait_for_prompt(id, "[SUCCESS] Reconnected successfully.", 60s));
    EXPECT_EQ(prompts.shown, 1) << "a reconnect asks nothing";
    sshtest::type_command(*s, "echo back-$((40+3))");
    EXPECT_TRUE(sshtest::wait_for_output(*s, "back-43")) << sshtest::output_text(*s);
    qApp->removeEventFilter(&prompts);
    testsupport::close_main_window(w_);
}

// The bastion's key is the one question of the connection: it names the
// hop; No ends the attempt before any password leaves, Yes connects and
// stores the key; a key unlike the stored one is refused without a question.
TEST_F(JumpUi, TheBastionsHostKeyQuestionNamesTheHopAndDecidesTheConnection) {
    wait_for_no_hops();
    const auto& known_hosts = known_hosts_;
    // The question and the error both name the hop in this form, with the saved label, the host
    // and the port.
    const std::string hop = "Jump host bastion (" + world->bastion.host() + ":" +
                            std::to_string(world->bastion.port()) + "):";
    start_with_saved_bastion(BastionLogin::password);
    MainAppWindow* w = w_.get();

    enum class Known { changed, unknown };
    struct Case {
        const char* what;
        Known known;
        QMessageBox::StandardButton answer;  // NoButton: no question comes
        bool connects;
        std::string failure;                 // the start of the error, after the hop's name
    };
    const std::vector<Case> cases = {
        {"changed key", Known::changed, QMessageBox::NoButton, false,
         " Host key verification failed"},
        {"unknown key, No", Known::unknown, QMessageBox::No, false,
         std::string(" ") + SSH_REJECTED_BY_USER},
        {"unknown key, Yes", Known::unknown, QMessageBox::Yes, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds the file from nothing: the target's key is known, so the bastion's is
        // the only one in doubt. The changed case adds a line with another key for the bastion;
        // the unknown cases have no line for it.
        std::filesystem::remove(known_hosts);
        world->target.trust_host_key(known_hosts);
        if (c.known == Known::changed) {
            std::ofstream(known_hosts, std::ios::app)
                << world->bastion.foreign_known_hosts_line("ed25519") << "\n";
        }
        // The servers run on through all cases and their logs grow, so the sizes are noted here
        // and only the text after them is searched later.
        const size_t bastion_before = world->bastion.log().size();
        const size_t target_before = world->target.log().size();
        const int id = w->registry().next_session_id();
        // The question runs a loop of its own: it is answered from inside it.
        QString question;
        // Declared after question, so it is destroyed first and its handler cannot write to a
        // string that is gone.
        QTimer answer;
        answer.setInterval(50);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* box = shown_top_level<QMessageBox>(QString::fromUtf8(ssh_host_key::TITLE));
            if (!box) return;
            // A box that is not active yet is only activated; the click is left to the next tick,
            // 50 ms later.
            if (!box->isActiveWindow()) {
                box->activateWindow();
                return;
            }
            // Stopped before the click, so the box is answered just once. The text is read before
            // the click too, since the click closes the box.
            answer.stop();
            question = box->text();
            // No box is expected for a changed key. Should one come, it is answered with No so
            // that the run goes on, and the text kept in question makes the check below fail.
            if (c.answer != QMessageBox::NoButton)
                QTest::mouseClick(box->button(c.answer), Qt::LeftButton);
            else
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        });
        answer.start();
        connect_target_via(QStringLiteral("bastion"));
        // Either outcome ends the wait, so a missing or an unexpected question shows up at once
        // instead of as a time-out.
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return !question.isEmpty() || !failed_view_text().isEmpty(); }, 20s))
            << "neither a question nor a failure";
        if (c.answer == QMessageBox::NoButton) {
            EXPECT_TRUE(question.isEmpty()) << "a changed key is not asked about";
        } else {
            EXPECT_TRUE(question.startsWith(QString::fromStdString(hop + "\n")))
                << question.toStdString();
            EXPECT_TRUE(question.contains(QStringLiteral("Fingerprint: ")));
        }

        if (c.connects) {
            const std::shared_ptr<SSHSession> s = wait_for_prompt(id);
            ASSERT_TRUE(s);
            sshtest::type_command(*s, "echo asked-$((6*7))");
            EXPECT_TRUE(sshtest::wait_for_output(*s, "asked-42")) << sshtest::output_text(*s);
            EXPECT_NE(read_file(known_hosts).find(world->bastion.known_hosts_line()),
                      std::string::npos)
                << "the accepted key is stored";
        } else {
            QString shown;
            // The failed view may appear only some time after the question was answered, so it is
            // waited for separately.
            ASSERT_TRUE(testsupport::wait_until(
                [&] { return !(shown = failed_view_text()).isEmpty(); }, 20s));
            EXPECT_TRUE(shown.contains(QString::fromStdString(hop + c.failure)))
                << shown.toStdString();
            std::this_thread::sleep_for(200ms);  // the servers' last log lines
            const std::string bastion_log = world->bastion.log().substr(bastion_before);
            // (The tree's online check of the saved bastion connects too.)
            EXPECT_GE(count_of(bastion_log, "Connection from"), 1) << bastion_log;
            EXPECT_EQ(count_of(bastion_log, "userauth-request"), 0) << "no password was sent";
            // The target can be reached only through the bastion, so a refused hop must leave its
            // log without a single new connection.
            EXPECT_EQ(count_of(world->target.log().substr(target_before), "Connection from"), 0);
            EXPECT_EQ(read_file(known_hosts).find(world->bastion.known_hosts_line()),
                      std::string::npos);
        }
        // The next case needs a clean start: an old failed view would satisfy its wait too early,
        // and a hop still open would be shared without asking about its key.
        testsupport::remove_all_sessions(*w);
        testsupport::pump_for(100ms);
        wait_for_no_hops();
    }
    testsupport::close_main_window(w_);
}

// A passphrase question nobody answers closes after the set time and the
// connection fails, saying so; nothing logs in.
TEST_F(JumpUi, AnUnansweredPassphraseQuestionTimesOutAndTheConnectionFails) {
    wait_for_no_hops();
    // Set before connecting, so the question opens with a limit of 1 s; the error checked below
    // repeats this number.
    timing().passphrase_answer_timeout_s = 1.0;
    start_with_saved_bastion(BastionLogin::key_without_passphrase);
    const int logins_before = world->bastion.accepted_logins();

    connect_target_via(QStringLiteral("bastion"));
    QInputDialog* ask = nullptr;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (ask = shown_top_level<QInputDialog>(ssh_passphrase::TITLE)); }, 20s));
    // Becomes null when the dialog is deleted, so the check below can accept both a deleted and a
    // hidden question without touching a dead object.
    QPointer<QInputDialog> asked(ask);
    const auto shown_at = std::chrono::steady_clock::now();
    QString failure;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !(failure = failed_view_text()).isEmpty(); }, 20s));
    // The clock starts when a poll first sees the question, a little after it opened, so the bound
    // is 900 ms and not the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - shown_at, 900ms) << "it waited for an answer";
    EXPECT_TRUE(!asked || !asked->isVisible()) << "the question is closed";
    const QString hop = QStringLiteral("Jump host bastion (%1:%2): ")
                            .arg(QString::fromStdString(world->bastion.host()))
                            .arg(world->bastion.port());
    EXPECT_TRUE(failure.contains(hop + QStringLiteral("No passphrase given for the private key ")))
        << failure.toStdString();
    EXPECT_TRUE(failure.contains(
        QStringLiteral("The passphrase question was not answered within 1 s.")))
        << failure.toStdString();
    // The failed attempt must not have added a login at the bastion, with this key or in another
    // way.
    EXPECT_EQ(world->bastion.accepted_logins(), logins_before);
    testsupport::close_main_window(w_);
}

// A forward of a session that goes via the bastion: curl here fetches,
// through the target's own connection, pages only the target reaches.
TEST_F(JumpUi, ALocalForwardOfASessionBehindTheBastionFetchesWhatOnlyTheTargetReaches) {
    testsupport::require_program("curl");
    wait_for_no_hops();
    start_with_saved_bastion(BastionLogin::password);
    MainAppWindow* w = w_.get();

    // The record is built directly, without the dialog. "saved" together with the label "bastion"
    // points to the connection stored above, which supplies the login for the hop.
    ConnectionDetails inside = world->target.login_record("inside");
    inside["via_kind"] = "saved";
    inside["via"] = "bastion";
    const int port = testsupport::free_port();
    set_detail_tunnels(inside, {{"local", "127.0.0.1", port, "127.0.0.1", HttpInB::PORT}});
    const int id = w->registry().next_session_id();
    w->add_session(inside);
    const std::shared_ptr<SSHSession> s = wait_for_prompt(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connection()->jump_count(), 1);
    // The shell's prompt does not tell that the forward is listening yet, so the port is waited
    // for before curl starts.
    ASSERT_TRUE(testsupport::wait_for_port(port, std::chrono::seconds(10)));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string page, blob;
    // curl runs on a thread: the forward's replies reach it while the UI turns.
    std::atomic<bool> fetched{false};
    // The thread alone writes page and blob, and they are read only after join(); the atomic flag
    // is all that both threads touch meanwhile. Two calls of at most 20 s each stay below the 45 s
    // wait.
    std::thread fetch([&] {
        testsupport::run_command("curl -sS --max-time 20 " + url + "page.txt", &page);
        testsupport::run_command("curl -sS --max-time 20 " + url + "blob.bin", &blob);
        fetched = true;
    });
    // Keeps events running until both files are fetched. Going straight to join() would block the
    // thread that the forward depends on.
    testsupport::wait_until([&] { return fetched.load(); }, 45s);
    fetch.join();
    EXPECT_EQ(page, world->http.page);
    // The sizes are compared first, because they tell lost or extra bytes apart from altered ones.
    // The contents are compared as a plain bool so that a failure does not print 1'049'353 bytes.
    EXPECT_EQ(blob.size(), world->http.blob.size());
    EXPECT_TRUE(blob == world->http.blob) << "the bytes differ";
    testsupport::close_main_window(w_);
}

TEST_F(JumpUi, SshConfigGroupListsAliasesAndCopiesOneToSaved) {
    const auto ssh_dir = home_.path() / ".ssh";
    std::filesystem::create_directories(ssh_dir / "conf.d");
    {
        // One Host line with two names gives two aliases, while the pattern *.internal names no
        // single host and must not be listed. The relative Include path is resolved inside ~/.ssh.
        std::ofstream(ssh_dir / "config") << "Include conf.d/*.conf\n"
                                             "Host web1 web2\n  HostName 127.0.0.1\n  Port 2222\n"
                                             "Host *.internal\n  User nobody\n";
        std::ofstream(ssh_dir / "conf.d" / "db.conf")
            << "Host db\n  HostName 127.0.0.2\n  User dbadmin\n  Port 2200\n";
    }
    w_.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    MainAppWindow* w = w_.get();
    ConnectionDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog);

    QTreeWidget* tree = dialog->connection_tree;
    QTreeWidgetItem* group = nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(1) == QStringLiteral("SSH config"))
            group = tree->topLevelItem(i);
    ASSERT_TRUE(group);
    QStringList aliases;
    for (int i = 0; i < group->childCount(); ++i) aliases << group->child(i)->text(1);
    EXPECT_EQ(aliases, (QStringList{"db", "web1", "web2"}));

    QTreeWidgetItem* db = group->child(0);
    tree->scrollToItem(db);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(db).center());
    // The copy button belongs to a chosen alias, so the click on the row has to come first.
    ASSERT_TRUE(dialog->copy_alias_button->isVisible());
    // The Save dialog runs its own loop: it is answered from inside it.
    QString proposed;
    QTimer answer;
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* save = shown_top_level<SaveConnectionDialog>();
        // Until the dialog is there and active the handler does nothing, and the next tick tries
        // again.
        if (!save || !save->isActiveWindow()) return;
        answer.stop();
        // Read before the click closes the dialog. The text also tells the wait below that the
        // dialog was answered.
        proposed = save->label_entry->text();
        QTest::mouseClick(save->save_button, Qt::LeftButton);
    });
    answer.start();
    QTest::mouseClick(dialog->copy_alias_button, Qt::LeftButton);
    ASSERT_TRUE(testsupport::wait_until([&] { return !proposed.isEmpty(); }, 15s));
    EXPECT_EQ(proposed, QStringLiteral("db"));
    testsupport::pump_for(100ms);

    // Read back through the store and not from the dialog, so this shows what was really saved.
    const SavedConnections stored = w->stores().cred_manager->load_credentials();
    std::optional<ConnectionDetails> copied;
    // All groups are searched, since the group in which the copy lands is not what this test
    // checks.
    for (const auto& [name, entries] : stored)
        for (const auto& e : entries)
            if (detail_text(e, "label") == "db") copied = e;
    ASSERT_TRUE(copied);
    EXPECT_EQ(detail_text(*copied, "host"), "127.0.0.2");
    EXPECT_EQ(detail_text(*copied, "user"), "dbadmin");
    // A missing port becomes 0 and fails the comparison, instead of an empty optional being read.
    EXPECT_EQ(detail_int(*copied, "port").value_or(0), 2200);
    EXPECT_EQ(detail_text(*copied, "protocol"), "SSH");
    testsupport::close_main_window(w_);
}

// Copy to Saved Connections of an alias behind ProxyJump: every hop becomes
// a saved connection of the same group going via the one before, with its
// own login (IdentityFile kept); a saved hop that logs in alike is reused,
// a label already taken by another connection is not overwritten.
TEST_F(JumpUi, CopyingAnAliasSavesItsJumpChainAsSavedConnections) {
    const auto ssh_dir = home_.path() / ".ssh";
    std::filesystem::create_directories(ssh_dir);
    const auto gate_key = ssh_dir / "id_gate";
    std::ofstream(gate_key) << "not read: copying connects nowhere\n";
    {
        // The stream has a block of its own, so the file is flushed and closed before the window
        // starts and can read it.
        std::ofstream c(ssh_dir / "config");
        c << "Host gate\n  HostName 127.0.0.3\n  User gateuser\n  Port 2201\n  IdentityFile "
          << gate_key.string() << "\n  IdentitiesOnly yes\n"
          << "Host mid\n  HostName 127.0.0.4\n  User miduser\n"
          << "Host web\n  HostName 127.0.0.5\n  User webuser\n  ProxyJump gate\n"
          << "Host db\n  HostName 127.0.0.2\n  User dbadmin\n  ProxyJump gate,mid\n";
    }
    w_.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    MainAppWindow* w = w_.get();
    // "mid" is taken by a connection of the user's own, elsewhere.
    ConnectionDetails own_mid = world->bastion.login_record("mid");
    SavedConnections saved;
    saved.emplace("Mine", std::vector<ConnectionDetails>{own_mid});
    w->stores().cred_manager->save_credentials(saved);

    ConnectionDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog);

    // Copies one alias as a user would: picks its row, presses the button and answers the Save
    // dialog from a timer, because the dialog runs its own loop. The "Connect via" text it
    // proposed goes to via_shown. A failed assertion leaves only this lambda.
    auto copy = [&](const QString& alias, QString* via_shown) {
        QTreeWidget* tree = dialog->connection_tree;
        QTreeWidgetItem* row = nullptr;
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
            if (tree->topLevelItem(g)->text(0) == QStringLiteral("SSH config"))
                for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
                    if (tree->topLevelItem(g)->child(i)->text(1) == alias)
                        row = tree->topLevelItem(g)->child(i);
        ASSERT_TRUE(row);
        tree->scrollToItem(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(row).center());
        ASSERT_TRUE(dialog->copy_alias_button->isVisible());
        // A flag of its own, since an empty proposal would be a valid text and could not tell
        // whether the dialog was answered.
        bool answered = false;
        QTimer answer;
        answer.setInterval(50);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* save = shown_top_level<SaveConnectionDialog>();
            if (!save || !save->isActiveWindow()) return;
            // Stopped before typing, so that a tick arriving while the keys are handled cannot
            // start the handler a second time.
            answer.stop();
            ASSERT_TRUE(save->via_combo);
            *via_shown = save->via_combo->currentText();
            // A group of its own keeps the copies apart from "Mine", so both can be checked
            // separately below.
            type_into(save->group_combo->lineEdit(), QStringLiteral("Jumps"));
            QTest::mouseClick(save->save_button, Qt::LeftButton);
            answered = true;
        });
        answer.start();
        QTest::mouseClick(dialog->copy_alias_button, Qt::LeftButton);
        ASSERT_TRUE(testsupport::wait_until([&] { return answered; }, 15s));
        testsupport::pump_for(100ms);
    };
    QString via_web, via_db;
    // The order matters: copying "web" saves gate first, so copying "db" has to find it and use it
    // again.
    copy(QStringLiteral("web"), &via_web);
    copy(QStringLiteral("db"), &via_db);
    EXPECT_EQ(via_web, QStringLiteral("gate"));
    // The proposal is the last hop before the target. For "db" the chain is gate, then mid, and
    // since the label "mid" is taken, the new one is named "mid (2)".
    EXPECT_EQ(via_db, QStringLiteral("mid (2)"));

    const SavedConnections stored = w->stores().cred_manager->load_credentials();
    ASSERT_TRUE(stored.find("Jumps") != stored.end());
    std::map<std::string, ConnectionDetails> jumps;
    // Keyed by label for the checks below. The first copy should add web and gate, the second mid
    // (2) and db, which makes four.
    for (const auto& e : stored.at("Jumps")) jumps[detail_text(e, "label")] = e;
    ASSERT_EQ(jumps.size(), 4u) << "web, gate once, db, mid (2)";
    struct Expect {
        const char* label;
        const char* host;
        const char* user;
        int port;
        const char* method;
        const char* via;  // empty: direct
    };
    // The expected chain runs from db over mid (2) to gate, which is reached directly. Entries
    // without a Port get 22, and only gate, which has an IdentityFile, logs in with "key"; the
    // others use "agent".
    for (const Expect& x : {Expect{"gate", "127.0.0.3", "gateuser", 2201, "key", ""},
                            Expect{"web", "127.0.0.5", "webuser", 22, "agent", "gate"},
                            Expect{"mid (2)", "127.0.0.4", "miduser", 22, "agent", "gate"},
                            Expect{"db", "127.0.0.2", "dbadmin", 22, "agent", "mid (2)"}}) {
        SCOPED_TRACE(x.label);
        ASSERT_TRUE(jumps.count(x.label));
        const ConnectionDetails& e = jumps.at(x.label);
        EXPECT_EQ(detail_text(e, "host"), x.host);
        EXPECT_EQ(detail_text(e, "user"), x.user);
        EXPECT_EQ(detail_int(e, "port").value_or(0), x.port);
        EXPECT_EQ(detail_text(e, "method"), x.method);
        // The first character of via tells whether there is a hop: an empty text means a direct
        // connection, for which no kind may be stored either.
        EXPECT_EQ(detail_text(e, "via_kind"), *x.via ? "saved" : "");
        EXPECT_EQ(detail_text(e, "via"), x.via);
    }
    EXPECT_EQ(detail_text(jumps.at("gate"), "key_path"), gate_key.string());
    // The user's own "mid" is as it was.
    ASSERT_EQ(stored.at("Mine").size(), 1u);
    // Compares the whole record, so a change to any of its details would show.
    EXPECT_EQ(stored.at("Mine")[0], own_mid);
    testsupport::close_main_window(w_);
}

// A file that does not parse shows on the group; the aliases around it stay.
TEST_F(JumpUi, SshConfigErrorShowsOnTheGroup) {
    const auto ssh_dir = home_.path() / ".ssh";
    std::filesystem::create_directories(ssh_dir);
    // The Include without a path is the line that does not parse. It stands between two hosts, so
    // the test can see whether reading goes on after it.
    std::ofstream(ssh_dir / "config") << "Host ok1\n  HostName 127.0.0.1\nInclude\nHost ok2\n";
    std::unique_ptr<MainAppWindow> w(testsupport::start_main_window());
    w->open_connection_dialog();
    ConnectionDialog* dialog = nullptr;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (dialog = shown_top_level<ConnectionDialog>()); }, 5s));
    QTreeWidgetItem* group = nullptr;
    // The group is found by column 0, which keeps its plain name, while column 1 carries the error
    // text.
    for (int i = 0; i < dialog->connection_tree->topLevelItemCount(); ++i)
        if (dialog->connection_tree->topLevelItem(i)->text(0) == QStringLiteral("SSH config"))
            group = dialog->connection_tree->topLevelItem(i);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->text(1).startsWith(QStringLiteral("SSH config (error: ")))
        << group->text(1).toStdString();
    // Both hosts are listed, so the error neither drops what came before it nor cuts off what
    // follows.
    ASSERT_EQ(group->childCount(), 2);
    EXPECT_EQ(group->child(1)->text(1), QStringLiteral("ok2"));
    testsupport::close_main_window(w);
}

}  // namespace
