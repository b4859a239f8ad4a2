// The start-up offer to restore the sessions of the last exit, on a real main
// window with the test session kind.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "main_window_fixture.h"
#include "windows/restore_session_dialog.h"
#include "storage/session_state_manager.h"

namespace fs = std::filesystem;

namespace {

// Shared steps for the tests: put records in the state file, open the offer, find the dialog on
// screen, and read back which sessions came of it. The window, its stores and the home directory
// come from the base fixture.
class RestorePromptTest : public MainWindowTest {
  protected:
    // Searches the live widgets rather than asking the main window, so a null result means that no
    // visible dialog of this type exists, whoever owns it.
    RestoreSessionDialog* shown_dialog() {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<RestoreSessionDialog*>(top); d && d->isVisible()) return d;
        // Reached only when no visible top-level widget is the dialog itself; this finds one that
        // is embedded as a child of another window.
        for (QWidget* top : QApplication::topLevelWidgets())
            for (auto* d : top->findChildren<RestoreSessionDialog*>())
                if (d->isVisible()) return d;
        return nullptr;
    }
    fs::path state_file() const { return home.path() / ".tovarin_sessions.json"; }
    // Saves n records "saved-0" ... and opens the offer of them.
    RestoreSessionDialog* offer_saved(int n) {
        // Labels run from "saved-0" to "saved-(n-1)", so a label's number equals the index of its
        // check box in the dialog.
        std::vector<ConnectionDetails> records;
        for (int i = 0; i < n; ++i) records.push_back(record("saved-" + std::to_string(i)));
        w->stores().session_state_manager->save_sessions(records);
        w->prompt_to_restore_sessions();
        return shown_dialog();
    }
    std::vector<std::string> labels_of_sessions() {
        std::vector<std::string> out;
        // Walks the ids upwards from 0, so the result is in id order. An id that no longer has a
        // session is skipped, which makes the list shorter than next_session_id().
        for (int id = 0; id < w->registry().next_session_id(); ++id)
            if (auto s = w->registry().session(id))
                out.push_back(detail_text(s->details(), "label", "-"));
        return out;
    }
};

TEST_F(RestorePromptTest, NothingToOfferShowsNoDialog) {
    w->prompt_to_restore_sessions();
    // Gives a dialog whose showing was put off to the event loop time to appear, so that the null
    // check means something.
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(shown_dialog(), nullptr) << "no session-state file";
    // Saving an empty list still writes a file, so this is a different case from the missing file
    // above.
    w->stores().session_state_manager->save_sessions({});
    ASSERT_TRUE(fs::exists(state_file()));
    w->prompt_to_restore_sessions();
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(shown_dialog(), nullptr) << "an empty list";
    EXPECT_EQ(w->registry().next_session_id(), 0);
}

TEST_F(RestorePromptTest, TickedRecordsConnectInListOrderAndTheFileIsDeleted) {
    ConnectionDetails secret = record("third");
    secret["pass"] = "s3cret";
    w->stores().session_state_manager->save_sessions({record("first"), record("second"), secret});
    w->prompt_to_restore_sessions();
    RestoreSessionDialog* d = shown_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parentWidget(), w) << "owned by the main window";
    ASSERT_EQ(d->check_boxes.size(), 3u);
    // The boxes start ticked, so this click unticks "second" and leaves "first" and "third"
    // chosen.
    QTest::mouseClick(d->check_boxes[1], Qt::LeftButton);
    QTest::mouseClick(d->restore_button, Qt::LeftButton);
    // Checked before any events are pumped: the file has to be gone by the time the click returns.
    EXPECT_FALSE(fs::exists(state_file()));
    ASSERT_TRUE(pump_until([&] { return w->registry().sessions().size() == 2; }));
    settle();
    // After settling, a next id of 2 shows that the unticked record did not arrive late as a third
    // session.
    EXPECT_EQ(w->registry().next_session_id(), 2);
    // Ids follow the order of the add_session calls.
    EXPECT_EQ(labels_of_sessions(), (std::vector<std::string>{"first", "third"}));
    // Id 1 is "third", the record that carried the password, so the secret has survived saving,
    // loading and connecting.
    EXPECT_EQ(detail_text(w->registry().session(1)->details(), "pass"), "s3cret");
    EXPECT_EQ(shown_dialog(), nullptr);
}

// Restored sessions are added over several turns of the event loop; a quit
// before they are all added must not lose the ones still waiting.
TEST_F(RestorePromptTest, QuitRightAfterRestoreOffersTheChosenSessionsAgain) {
    RestoreSessionDialog* d = offer_saved(5);
    ASSERT_NE(d, nullptr);
    QTest::mouseClick(d->check_boxes[2], Qt::LeftButton);
    QTest::mouseClick(d->restore_button, Qt::LeftButton);
    // No events are pumped between the restore click and this call, so chosen sessions can still
    // be waiting to be added.
    w->on_app_closing();  // what the window's close button does
    std::vector<std::string> saved;
    // Read before the event loop runs again, because the stores are reached through the window,
    // which is deleted below.
    for (const auto& r : w->stores().session_state_manager->load_sessions())
        saved.push_back(detail_text(r, "label", "-"));
    EXPECT_EQ(saved, (std::vector<std::string>{"saved-0", "saved-1", "saved-3", "saved-4"}));
    ASSERT_TRUE(pump_until([&] { return w.isNull(); }));  // the close deletes the window
}

TEST_F(RestorePromptTest, SkipOrNothingTickedDeletesTheFileClosingLeavesIt) {
    for (const char* answer : {"skip", "restore with nothing ticked"}) {
        w->stores().session_state_manager->save_sessions({record("first"), record("second")});
        w->prompt_to_restore_sessions();
        RestoreSessionDialog* d = shown_dialog();
        ASSERT_NE(d, nullptr) << answer;
        // Converted to std::string because == on two char pointers would compare addresses, not
        // text.
        if (std::string(answer) == "skip") {
            QTest::mouseClick(d->skip_button, Qt::LeftButton);
        } else {
            // Both boxes start ticked, so one click on each leaves nothing chosen.
            for (auto* b : d->check_boxes) QTest::mouseClick(b, Qt::LeftButton);
            QTest::mouseClick(d->restore_button, Qt::LeftButton);
        }
        EXPECT_FALSE(fs::exists(state_file())) << answer;
        pump_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(w->registry().next_session_id(), 0);

    w->stores().session_state_manager->save_sessions({record("first")});
    w->prompt_to_restore_sessions();
    ASSERT_NE(shown_dialog(), nullptr);
    // Closing is not an answer: unlike the two cases above, the record stays on disk and can be
    // offered again.
    shown_dialog()->close();
    pump_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_EQ(w->stores().session_state_manager->load_sessions().size(), 1u);
    EXPECT_EQ(w->registry().next_session_id(), 0);
}

TEST_F(RestorePromptTest, PlainPasswordsOfAnEarlierVersionAreRestored) {
    ConnectionDetails old = record("legacy");
    old["pass"] = "plain-text";
    // Written by hand to bypass save_sessions, so the password is stored as plain text. The
    // temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the prompt reads it.
    std::ofstream(state_file()) << nlohmann::ordered_json::array({old}).dump(4);
    w->prompt_to_restore_sessions();
    ASSERT_NE(shown_dialog(), nullptr);
    QTest::mouseClick(shown_dialog()->restore_button, Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return w->registry().sessions().size() == 1; }));
    settle();
    EXPECT_EQ(detail_text(w->registry().session(0)->details(), "pass"), "plain-text");
}

}  // namespace

namespace {

// A long offer scrolls inside a window that fits the screen, and its buttons
// stay where the pointer can reach them.
TEST_F(RestorePromptTest, TwoHundredRecordsScrollInsideAWindowThatFitsTheScreen) {
    RestoreSessionDialog* d = offer_saved(200);
    ASSERT_NE(d, nullptr);
    // Frame size, button positions and visible regions are only meaningful once the window is
    // really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    ASSERT_EQ(d->check_boxes.size(), 200u);

    const QRect room = d->screen()->availableGeometry();
    // Where it goes is the window manager's choice; its size must leave it room.
    EXPECT_LE(d->frameGeometry().height(), room.height());
    EXPECT_LE(d->frameGeometry().width(), room.width());
    for (QPushButton* b : {d->skip_button, d->restore_button}) {
        const QRect on_screen(b->mapToGlobal(QPoint(0, 0)), b->size());
        EXPECT_TRUE(b->isVisible());
        EXPECT_TRUE(room.contains(on_screen)) << b->text().toStdString();
        // Being within the screen is not enough: a button could still be cut off by the dialog's
        // own edge, so its rectangle is also checked in dialog coordinates.
        EXPECT_TRUE(d->rect().contains(QRect(b->mapTo(d, QPoint(0, 0)), b->size())))
            << b->text().toStdString();
    }

    // The last box is reached by scrolling the list; unticked, it is left out.
    QCheckBox* last = d->check_boxes.back();
    // visibleRegion() leaves out what parent widgets clip, so it is empty for a box scrolled out
    // of view even though isVisible() may be true.
    EXPECT_TRUE(last->visibleRegion().isEmpty()) << "below the visible part at first";
    d->list_area->ensureWidgetVisible(last);
    ASSERT_TRUE(pump_until([&] { return !last->visibleRegion().isEmpty(); }));
    const QRect last_on_screen(last->mapToGlobal(QPoint(0, 0)), last->size());
    EXPECT_TRUE(room.contains(last_on_screen));
    // A check box reacts only over its indicator and label, so the click goes near the left edge;
    // the centre of a wide row could miss.
    QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(8, last->height() / 2));
    ASSERT_FALSE(last->isChecked());

    QTest::mouseClick(d->restore_button, Qt::LeftButton, {}, d->restore_button->rect().center());
    EXPECT_FALSE(fs::exists(state_file()));
    // 200 records less the unticked one give ids 0 to 198, so the next id is 199. The long limit
    // allows for sessions being added over many turns of the event loop.
    ASSERT_TRUE(pump_until([&] { return w->registry().next_session_id() == 199; },
                           std::chrono::seconds(30)));
    settle();
    const auto labels = labels_of_sessions();
    // Must stop the test on failure, since the loop below indexes labels up to 198.
    ASSERT_EQ(labels.size(), 199u);
    // Only the last record was dropped, so no label is shifted: session i is still "saved-i".
    for (int i = 0; i < 199; ++i) EXPECT_EQ(labels[i], "saved-" + std::to_string(i));
    EXPECT_EQ(shown_dialog(), nullptr);
}

}  // namespace
