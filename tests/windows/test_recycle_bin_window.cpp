// The "Recycle Bin" window, driven by clicks: the listing, restore, delete,
// empty (metadata written once), the no-selection warnings and answers of No.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "common/message_box.h"
#include "common/timing.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/crypto_manager.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "windows/recycle_bin_window.h"

namespace fs = std::filesystem;

namespace {

// Makes the parent folder first, because an ofstream does not create folders. Binary mode keeps
// the bytes as given, which the encrypted metadata needs. The stream is a temporary, so the file
// is complete when the function returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Puts a real bin on temporary folders and clicks through its window. Files are added before
// open(), the message boxes are answered by set_next_answer() and recorded for take_asked(), and
// wait_done() stands between a confirmed action and the checks on its result.
class BinWindow : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir place{"tovarin-bin-window"};
    // The order of these members matters: the home folder must exist before crypto is made from
    // it, and both before the bin.
    CryptoManager crypto{home.path()};
    RecycleBinManager bin{crypto, home.path() / "bin"};
    // Turns null by itself when the window is deleted, which TearDown, wait_done and the check
    // after Close rely on.
    QPointer<RecycleBinWindow> window;
    int closed = 0;
    // Counts the calls of the bin's change hook; a test sets it to 0 just before the step it wants
    // to measure.
    int writes = 0;

    void SetUp() override {
        dialogs::set_test_mode(true);
        // Throws away boxes recorded earlier, so that the counts in a test start at zero.
        dialogs::take_asked();
        bin.set_on_change([this] { ++writes; });
    }
    void TearDown() override {
        // The window was given a pointer to the bin, so it goes first, while the members are still
        // alive.
        if (window) delete window.data();
        set_clock({});
        dialogs::take_asked();
    }
    void open(RecycleBinManager* store = nullptr) {
        // The session list is empty, so no remote entry can find its session. Without a store
        // argument the fixture's own bin is shown.
        window = new RecycleBinWindow(nullptr, store ? store : &bin, [] { return BinSessions{}; },
                                      [this] { ++closed; });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    }
    // Puts a file whose content is its own name into the bin at a fixed time. The returned id is
    // also the file's name inside the bin, or empty when adding failed.
    std::string add(const std::string& name, double at) {
        // Fixes the clock for this one addition, so that the order of the rows and the dates shown
        // are known.
        set_clock([at] { return at; });
        write(place.path() / name, name);
        auto r = bin.add_to_bin((place.path() / name).string(), "File", false, 0);
        EXPECT_TRUE(r.action_id) << r.error.value_or("");
        set_clock({});
        return r.action_id.value_or("");
    }
    void click_button(const char* text) {
        QPushButton* b = window->button(QString::fromUtf8(text));
        ASSERT_TRUE(b);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    void click_row(int row) {
        QTreeWidget* t = window->tree();
        QTreeWidgetItem* item = t->topLevelItem(row);
        ASSERT_TRUE(item);
        // Item rectangles are in viewport coordinates, and the viewport is the widget that takes
        // the mouse events of a tree.
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(item).center());
        ASSERT_TRUE(item->isSelected());
    }
    // Waits until the action's overlay is gone.
    void wait_done() {
        // A window that has vanished does not count as done: the wait then runs out after 20
        // seconds and fails.
        ASSERT_TRUE(testsupport::wait_until([&] { return window && !window->loading_overlay(); },
                                            std::chrono::seconds(20)));
    }
    QStringList row(int r) {
        QStringList out;
        for (int c = 0; c < 6; ++c) out << window->tree()->topLevelItem(r)->text(c);
        return out;
    }
};

TEST_F(BinWindow, ListsNewestFirstWithTimesAndHeadings) {
    // The times are shown in local time, so the zone is pinned; tzset() makes the C library read
    // the variable again. Both are undone at the end for the tests that follow.
    qputenv("TZ", "UTC");
    tzset();
    const double jan31 = 1706695200.0;  // 2024-01-31 10:00:00 UTC
    const std::string a = add("old.txt", jan31);
    const std::string b = add("new.txt", jan31 + 3600);
    open();
    QTreeWidget* t = window->tree();
    ASSERT_EQ(t->topLevelItemCount(), 2);
    EXPECT_EQ(window->windowTitle(), "Recycle Bin");
    QStringList heads;
    for (int c = 0; c < 6; ++c) heads << t->headerItem()->text(c);
    EXPECT_EQ(heads, (QStringList{"Name in Bin", "Original Path", "Date Deleted", "Auto Deletes On",
                                  "Type", "Source"}));
    // 3600 seconds after 10:00 is 11:00. The automatic deletion is 30 days later, not one month:
    // 2024 has a 29 February, so 31 January plus 30 days is 1 March.
    EXPECT_EQ(row(0), (QStringList{QString::fromStdString(b),
                                   QString::fromStdString((place.path() / "new.txt").string()),
                                   "2024-01-31 11:00:00", "2024-03-01 11:00:00", "File", "Local"}));
    EXPECT_EQ(row(1)[3], "2024-03-01 10:00:00");
    qunsetenv("TZ");
    tzset();
}

TEST_F(BinWindow, RestoreDeleteAndEmptyByClicks) {
    // The files are 100 seconds apart, so the rows run d, c, b, a from the top.
    const std::string a = add("a.txt", 1700000000.0);
    const std::string b = add("b.txt", 1700000100.0);
    const std::string c = add("c.txt", 1700000200.0);
    const std::string d = add("d.txt", 1700000300.0);
    open();

    // Nothing selected: a warning, nothing else.
    click_button("Restore");
    click_button("Delete Permanently");
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "No Selection");
    EXPECT_EQ(asked[0].text, "Please select an item to restore.");
    EXPECT_EQ(asked[1].text, "Please select an item to delete.");

    // Restore the newest (d).
    click_row(0);
    click_button("Restore");
    wait_done();
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Restore");
    EXPECT_EQ(asked[0].text, "Successfully restored d.txt.");
    EXPECT_TRUE(fs::exists(place.path() / "d.txt"));
    EXPECT_EQ(window->tree()->topLevelItemCount(), 3);
    // The undo stack runs from oldest to newest, the reverse of the listing, and loses the
    // restored id.
    EXPECT_EQ(bin.undo_stack(), (std::vector<std::string>{a, b, c}));

    // Delete one: No keeps it, Yes removes it.
    click_row(0);
    // With d restored, row 0 is now c.
    dialogs::set_next_answer(QMessageBox::No);
    click_button("Delete Permanently");
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Confirm Permanent Delete");
    EXPECT_EQ(asked[0].text.toStdString(),
              "Are you sure you want to permanently delete this item?\n\n" +
                  (place.path() / "c.txt").string() + "\n\nThis action cannot be undone.");
    EXPECT_TRUE(fs::exists(bin.bin_path() / c));
    // The row is not clicked again: the answer No has left the selection as it was.
    dialogs::set_next_answer(QMessageBox::Yes);
    click_button("Delete Permanently");
    wait_done();
    asked = dialogs::take_asked();
    // The question comes first and the report of the result second.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Delete");
    EXPECT_EQ(asked[1].text, "Successfully permanently deleted c.txt.");
    EXPECT_FALSE(fs::exists(bin.bin_path() / c));
    EXPECT_EQ(window->tree()->topLevelItemCount(), 2);

    // Empty: No changes nothing; Yes removes all and writes the metadata once.
    dialogs::set_next_answer(QMessageBox::No);
    click_button("Empty Recycle Bin");
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Confirm Delete All");
    EXPECT_EQ(asked[0].text,
              "Are you sure you want to permanently delete all 2 items?\n\nThis action cannot be "
              "undone.");
    EXPECT_EQ(bin.get_all_items().size(), 2u);
    // Leaves out the hook calls of the steps before, so only the emptying is counted. Two items
    // then give one write.
    writes = 0;
    dialogs::set_next_answer(QMessageBox::Yes);
    click_button("Empty Recycle Bin");
    wait_done();
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Success");
    EXPECT_EQ(asked[1].text, "All items have been permanently deleted.");
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(bin.get_all_items().empty());
    EXPECT_EQ(window->tree()->topLevelItemCount(), 0);
    EXPECT_EQ(bin.get_storage_usage(), 0u);
    // A second manager on the same folder reads the metadata from disk, which shows that the
    // removal was saved and not just made in memory.
    RecycleBinManager reread(crypto, bin.bin_path());
    EXPECT_TRUE(reread.get_all_items().empty());
    EXPECT_TRUE(bin.undo_stack().empty());

    // With nothing left no question is asked, so no answer is set.
    click_button("Empty Recycle Bin");
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Empty");
    EXPECT_EQ(asked[0].text, "The recycle bin is already empty.");

    click_button("Close");
    EXPECT_EQ(closed, 1);
    // The window is deleted by way of the event loop, so the pointer turns null only some time
    // after the click.
    EXPECT_TRUE(testsupport::wait_until([&] { return !window; }));
}

TEST_F(BinWindow, RemoteEntryWithoutItsSessionStaysListed) {
    // Uses a folder of its own, because this bin must find its metadata already there when it is
    // constructed.
    const fs::path dir = home.path() / "bin2";
    write(dir / "5_r.txt", "r");
    nlohmann::ordered_json doc;
    doc["5_r.txt"] = {{"bin_name", "5_r.txt"}, {"original_path", "/srv/r.txt"},
                      {"deleted_at", 5.0},     {"is_remote", true},
                      {"session_id", 3},       {"item_type", "File"}};
    // Encrypted with the fixture's key, so that the manager below can read it.
    write(dir / "metadata.enc", crypto.encrypt(doc.dump(4)));
    RecycleBinManager older(crypto, dir);
    open(&older);
    ASSERT_EQ(window->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(row(0)[5], "Remote");
    click_row(0);
    click_button("Restore");
    wait_done();
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    // The 3 is the session_id written above. The failed restore leaves the row in place.
    EXPECT_EQ(asked[0].text, "Session 3 not active or not an SSH session.");
    EXPECT_EQ(window->tree()->topLevelItemCount(), 1);
    // The window shows a bin that is local to this test, so it must go before that bin does.
    // TearDown then finds a null pointer and has nothing to delete.
    delete window.data();
}
