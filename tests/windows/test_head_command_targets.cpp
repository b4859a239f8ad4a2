// The Head Command window's choice of targets, on a real X display against
// four real sshd servers: a ticked subset (found through the filter and
// "Select all") gets the line and no other server does; the subset saved as
// a group is found again by a window built anew from the stored file; a
// pasted text of three lines is previewed, then reaches every server line by
// line, in order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_box.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "storage/broadcast_groups_manager.h"
#include "support/event_loop.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "windows/head_command_popup.h"
#include "windows/head_command_window.h"

namespace fs = std::filesystem;

namespace {

const QString SENT = QStringLiteral("Sent \u2713");

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for(const std::function<bool()>& pred, int seconds = 20) {
    return testsupport::wait_until(pred, std::chrono::seconds(seconds));
}

// A session as the window sees it: a live shell on a test server, the record
// it was opened from, and the lines it was handed (UI thread).
class ShellTarget : public BroadcastTarget {
  public:
    ShellTarget(int id, ConnectionDetails details, std::shared_ptr<SshShell> shell)
        : id_(id), details_(std::move(details)), shell_(std::move(shell)) {}

    int session_id() const override { return id_; }
    QString name() const override {
        return QString::fromStdString(detail_text(details_, "label", ""));
    }
    ConnectionDetails details() const override { return details_; }
    void execute_head_command(const std::string& command, std::function<void(bool)> sent) override {
        handed.push_back(command);
        // Off the UI thread, as a session's output queue writes.
        WorkerPool::shared().submit([shell = shell_, command, sent = std::move(sent)] {
            try {
                shell->write_line(command);
                sent(true);
            } catch (...) {
                sent(false);
            }
        });
    }
    void send_interrupt(std::function<void(bool)> sent) override {
        WorkerPool::shared().submit([shell = shell_, sent = std::move(sent)] {
            try {
                shell->send_interrupt();
                sent(true);
            } catch (...) {
                sent(false);
            }
        });
    }

    std::vector<std::string> handed;

  private:
    int id_;
    ConnectionDetails details_;
    std::shared_ptr<SshShell> shell_;
};

}  // namespace

class HeadCommandTargets : public ::testing::Test {
  protected:
    static constexpr std::array<const char*, 4> LABELS = {"web-1", "web-2", "db-1", "db-2"};

    void SetUp() override {
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        for (size_t i = 0; i < servers.size(); ++i) {
            servers[i].trust_host_key(home.path() / ".ssh" / "known_hosts");
            auto conn = SshConnection::connect(testsupport::key_options(servers[i]));
            auto shell = conn->open_shell();
            shell->write_line("cd '" + servers[0].user_dir().string() + "'");
            ConnectionDetails d = testsupport::key_login_record(servers[i], LABELS[i]);
            auto t = std::make_shared<ShellTarget>(static_cast<int>(10 + i), d, shell);
            shells.push_back(t);
            targets.push_back(t);
        }
        owner = std::make_unique<QWidget>();
        owner->setGeometry(50, 50, 900, 700);
        owner->show();
        status = new HeadCommandPopup(owner.get());
    }
    void TearDown() override {
        if (window) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        owner.reset();
        dialogs::take_asked();
    }

    // A new window, shown and active, the entry holding the focus.
    HeadCommandWindow* open_window() {
        window = new HeadCommandWindow(
            owner.get(), [this] { return targets; }, status);
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_TRUE(
            wait_for([&] { return QApplication::focusWidget() == window->command_input; }, 5));
        return window;
    }

    void click(QWidget* w) {
        ASSERT_TRUE(w && w->isVisible());
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // Clicks into an entry and replaces its text by typing.
    void retype(QLineEdit* e, const QString& text) {
        click(e);
        ASSERT_EQ(QApplication::focusWidget(), e);
        QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
        ASSERT_EQ(e->text(), text);
    }
    QListWidgetItem* item(const QString& name) {
        auto found = window->target_list->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    }
    // A click on the row, then Space, as a keyboard user ticks.
    void toggle(const QString& name) {
        QListWidgetItem* it = item(name);
        ASSERT_TRUE(it);
        QListWidget* list = window->target_list;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(it).center());
        ASSERT_EQ(list->currentItem(), it);
        QTest::keyClick(list, Qt::Key_Space);
    }
    std::vector<QString> shown_rows() {
        std::vector<QString> out;
        for (int i = 0; i < window->target_list->count(); ++i)
            if (!window->target_list->item(i)->isHidden())
                out.push_back(window->target_list->item(i)->text());
        return out;
    }
    // Each row of the shown popup, by target order; "<no row>" where none.
    std::vector<QString> rows() {
        std::vector<QString> out;
        for (const auto& t : shells) {
            QLabel* l = status->popup() ? status->status_label(t->session_id()) : nullptr;
            out.push_back(l ? l->text() : QStringLiteral("<no row>"));
        }
        return out;
    }
    // The boxes asked once the queued paste has been taken up.
    static std::deque<dialogs::Asked> asked_after_paste() {
        std::deque<dialogs::Asked> out;
        wait_for(
            [&] {
                auto more = dialogs::take_asked();
                out.insert(out.end(), more.begin(), more.end());
                return !out.empty();
            },
            5);
        return out;
    }
    std::string count_text() { return window->session_count_label->text().toStdString(); }
    // What server i ran into its file.
    std::string hits(size_t i) {
        return read_text(servers[0].user_dir() / ("hit-" + std::to_string(servers[i].port())));
    }
    static std::string line(const std::string& word) {
        return "echo " + word + " >> hit-${SSH_CONNECTION##* }";
    }

    testsupport::TempHome home;
    std::array<testsupport::SshdFixture, 4> servers;
    std::vector<std::shared_ptr<ShellTarget>> shells;
    BroadcastTargets targets;
    std::unique_ptr<QWidget> owner;
    QPointer<HeadCommandPopup> status;
    QPointer<HeadCommandWindow> window;
};

TEST_F(HeadCommandTargets, ATickedSubsetGetsTheLineAndItsGroupServesAgainAfterARebuild) {
    open_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->all_radio->isChecked()) << "every connected SSH session by default";
    EXPECT_EQ(count_text(), "Targets: 4 active SSH session(s)");
    EXPECT_EQ(shown_rows(), (std::vector<QString>{"web-1", "web-2", "db-1", "db-2"}));

    // The web servers through the filter and "Select all", then db-2 by hand.
    retype(window->filter_input, "WEB");
    EXPECT_EQ(shown_rows(), (std::vector<QString>{"web-1", "web-2"}));
    click(window->select_all_button);
    EXPECT_TRUE(window->ticked_radio->isChecked());
    EXPECT_EQ(count_text(), "Targets: 2 active SSH session(s)");
    retype(window->filter_input, "");
    EXPECT_EQ(shown_rows().size(), 4u);
    toggle("db-2");
    EXPECT_EQ(item("db-2")->checkState(), Qt::Checked);
    EXPECT_EQ(item("db-1")->checkState(), Qt::Unchecked);
    EXPECT_EQ(count_text(), "Targets: 3 active SSH session(s)");

    click(window->command_input);
    QTest::keyClicks(window->command_input, QString::fromStdString(line("first")));
    QTest::keyClick(window->command_input, Qt::Key_Return);
    ASSERT_TRUE(status->popup());
    EXPECT_TRUE(wait_for([&] {
        return rows() == std::vector<QString>{SENT, SENT, "<no row>", SENT};
    })) << rows()[0].toStdString()
        << rows()[1].toStdString() << rows()[3].toStdString();
    EXPECT_TRUE(wait_for([&] {
        return hits(0) == "first\n" && hits(1) == "first\n" && hits(3) == "first\n";
    })) << hits(0)
        << "|" << hits(1) << "|" << hits(3);
    EXPECT_TRUE(shells[2]->handed.empty()) << "db-1 was never handed the line";
    EXPECT_EQ(hits(2), "");

    // The ticked three become the group "web and db-2"; the file holds them.
    retype(window->group_name_input, "  web and db-2 ");
    click(window->save_group_button);
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_EQ(window->group_combo->currentText(), "web and db-2");
    const BroadcastGroups stored = BroadcastGroupsManager(home.path()).load_groups();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "web and db-2");
    ASSERT_EQ(stored[0].members.size(), 3u);
    const size_t members_of[] = {0, 1, 3};
    for (size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(stored[0].members[m].port, servers[members_of[m]].port());
        EXPECT_EQ(stored[0].members[m].label, LABELS[members_of[m]]);
    }
    ASSERT_TRUE(fs::exists(home.path() / BroadcastGroupsManager::FILE_NAME));
    window->close();
    ASSERT_TRUE(wait_for([&] { return window.isNull(); }, 5));
    status->close_head_command_popup();

    // A window built anew reads the group from the file.
    open_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(count_text(), "Targets: 4 active SSH session(s)");
    EXPECT_EQ(window->group_combo->currentText(), "web and db-2");
    click(window->group_radio);
    EXPECT_EQ(count_text(), "Targets: 3 active SSH session(s)");
    click(window->command_input);
    QTest::keyClicks(window->command_input, QString::fromStdString(line("second")));
    QTest::keyClick(window->command_input, Qt::Key_Return);
    EXPECT_TRUE(wait_for([&] {
        return rows() == std::vector<QString>{SENT, SENT, "<no row>", SENT};
    }));
    EXPECT_TRUE(wait_for([&] {
        return hits(0) == "first\nsecond\n" && hits(1) == "first\nsecond\n" &&
               hits(3) == "first\nsecond\n";
    })) << hits(0)
        << "|" << hits(1) << "|" << hits(3);
    EXPECT_TRUE(shells[2]->handed.empty());
}

TEST_F(HeadCommandTargets, AThreeLinePasteIsPreviewedThenReachesEveryServerInOrder) {
    open_window();
    ASSERT_TRUE(window);
    // A blank line between counts for nothing; blanks around a line go.
    QGuiApplication::clipboard()->setText(QString::fromStdString(
        line("one") + "\n   " + line("two") + "  \r\n\n" + line("three") + "\n"));

    // Refused: nothing goes anywhere and the entry stays as it was.
    // Refused: nothing goes anywhere and the entry gets back what it held.
    QTest::keyClicks(window->command_input, "kept");
    dialogs::set_next_answer(QMessageBox::No);
    QTest::keyClick(window->command_input, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->command_input, Qt::Key_V, Qt::ControlModifier);
    auto asked = asked_after_paste();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Multi-line Paste");
    EXPECT_EQ(asked[0].text, "Send 3 lines to 4 sessions?");
    EXPECT_EQ(window->command_input->text(), "kept");
    EXPECT_TRUE(window->command_input->isEnabled());
    for (const auto& s : shells) EXPECT_TRUE(s->handed.empty());

    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::keyClick(window->command_input, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->command_input, Qt::Key_V, Qt::ControlModifier);
    asked = asked_after_paste();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Send 3 lines to 4 sessions?");
    EXPECT_TRUE(window->command_input->text().isEmpty());
    ASSERT_TRUE(wait_for([&] { return window->command_input->isEnabled(); }, 30));
    EXPECT_EQ(rows(), std::vector<QString>(4, SENT)) << "the last line's rows";
    EXPECT_EQ(QApplication::focusWidget(), window->command_input);
    const std::vector<std::string> in_order = {line("one"), line("two"), line("three")};
    for (size_t i = 0; i < shells.size(); ++i) {
        SCOPED_TRACE(LABELS[i]);
        EXPECT_EQ(shells[i]->handed, in_order);
        EXPECT_TRUE(wait_for([&] { return hits(i) == "one\ntwo\nthree\n"; })) << hits(i);
    }

    // One line pasted, with its line break, is just that line in the entry.
    QGuiApplication::clipboard()->setText(QStringLiteral("uptime\n"));
    QTest::keyClick(window->command_input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(wait_for([&] { return window->command_input->text() == "uptime"; }, 5))
        << window->command_input->text().toStdString();
    EXPECT_TRUE(dialogs::take_asked().empty());
}

// A group none of whose members is connected has no targets; a group cannot
// be saved without a name or without a ticked session.
TEST_F(HeadCommandTargets, AGroupWithoutConnectedMembersSendsNothing) {
    BroadcastGroup away{"away", {{"gone", "127.0.0.1", 1, "nobody"}}};
    ASSERT_TRUE(BroadcastGroupsManager(home.path()).save_group(away));
    open_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->group_combo->currentText(), "away");
    click(window->group_radio);
    EXPECT_EQ(count_text(), "Targets: 0 active SSH session(s)");
    click(window->command_input);
    QTest::keyClicks(window->command_input, QString::fromStdString(line("never")));
    QTest::keyClick(window->command_input, Qt::Key_Return);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "No Targets");
    EXPECT_FALSE(status->popup());
    for (const auto& s : shells) EXPECT_TRUE(s->handed.empty());

    struct Case {
        const char* name;
        bool tick;
        QString title;
    };
    for (const Case& c :
         {Case{"  ", true, "Invalid Input"}, Case{"db", false, "No Sessions Ticked"}}) {
        SCOPED_TRACE(c.name);
        if (c.tick) toggle("db-1");
        retype(window->group_name_input, c.name);
        click(window->save_group_button);
        asked = dialogs::take_asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, c.title);
        if (c.tick) toggle("db-1");
    }
    const BroadcastGroups stored = BroadcastGroupsManager(home.path()).load_groups();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], away);

    // db-2 goes away while the window waits behind another one; coming back
    // to it, the list no longer shows db-2 and web-1 keeps its tick.
    toggle("web-1");
    targets.pop_back();
    QWidget other;
    other.setWindowModality(Qt::ApplicationModal);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    other.close();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(shown_rows(), (std::vector<QString>{"web-1", "web-2", "db-1"}));
    EXPECT_EQ(item("web-1")->checkState(), Qt::Checked);
    EXPECT_EQ(count_text(), "Targets: 1 active SSH session(s)");
}
