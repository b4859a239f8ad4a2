// The forward row as the SSH form's editor and a live session's Tunnels
// window both show it: the same typed row gives the same forward, or the
// same reason, in each; Add and Return add; the 0.0.0.0 warning and the
// hidden target of a dynamic forward are the same too.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "common/tunnel_forward_row.h"
#include "sessions/ssh/ssh_tunnels_window.h"
#include "windows/tunnel_forwards_editor.h"

namespace {

// Drives two widgets through one table of typed input and compares each with the row's expected
// result and with the other. type_into fills the same kind of row in both; the test then submits
// the editor's by mouse and the window's by keyboard. The editor keeps its own list, while the
// window hands each new forward to a callback that stores it in a vector. Both widgets live
// through the whole table, so forwards pile up and a row is judged by the growth since the sizes
// taken just before it.
struct Typed {
    const char* name;
    int kind;  // 0 Local, 1 Remote, 2 Dynamic
    const char* address;
    const char* bind_port;
    const char* target_host;
    const char* target_port;
    std::optional<StoredTunnel> forward;  // nothing: refused with reason
    const char* reason;
};

// The ports sit on both sides of their limits: bind port 0 is taken where target port 0 is
// refused, and 65536 is one above the top. The spaces around " 2222 " must not reach the stored
// number.
const Typed CASES[] = {
    {"local", 0, "127.0.0.1", "8080", "db.internal", "5432",
     StoredTunnel{"local", "127.0.0.1", 8080, "db.internal", 5432}, ""},
    {"remote any port", 1, "127.0.0.1", "0", "127.0.0.1", "80",
     StoredTunnel{"remote", "127.0.0.1", 0, "127.0.0.1", 80}, ""},
    {"dynamic keeps no target", 2, "127.0.0.1", "1080", "", "",
     StoredTunnel{"dynamic", "127.0.0.1", 1080, "", 0}, ""},
    {"empty address is 127.0.0.1", 0, "", " 2222 ", "h", "22",
     StoredTunnel{"local", "127.0.0.1", 2222, "h", 22}, ""},
    {"any address, warned", 0, "0.0.0.0", "8081", "h", "1",
     StoredTunnel{"local", "0.0.0.0", 8081, "h", 1}, "0.0.0.0 lets every machine"},
    {"bind port missing", 0, "127.0.0.1", "", "h", "22", std::nullopt,
     "Bind port must be a number from 0 to 65535."},
    {"bind port too big", 0, "127.0.0.1", "65536", "h", "22", std::nullopt,
     "Bind port must be a number from 0 to 65535."},
    {"bind port not a number", 0, "127.0.0.1", "80x", "h", "22", std::nullopt,
     "Bind port must be a number from 0 to 65535."},
    {"target port 0", 0, "127.0.0.1", "8082", "h", "0", std::nullopt,
     "Target host and a target port from 1 to 65535 are required."},
    {"target host missing", 1, "127.0.0.1", "8083", "", "22", std::nullopt,
     "Target host and a target port from 1 to 65535 are required."},
};

// The kind is set first because it decides whether the target fields are shown. All four fields
// are then emptied, since a refused row may leave its text behind for the next one.
void type_into(TunnelForwardRow& row, const Typed& c) {
    row.kind_combo->setCurrentIndex(c.kind);
    for (QLineEdit* e : {row.bind_address_entry, row.bind_port_entry, row.target_host_entry,
                         row.target_port_entry})
        e->clear();
    // Key events pass through the field's own input handling, so a validator would act as it does
    // for a user; setText would bypass it.
    QTest::keyClicks(row.bind_address_entry, c.address);
    QTest::keyClicks(row.bind_port_entry, c.bind_port);
    // A dynamic forward has its target fields hidden, so nothing is typed there and they stay
    // empty from the clear above.
    if (c.kind != 2) {
        QTest::keyClicks(row.target_host_entry, c.target_host);
        QTest::keyClicks(row.target_port_entry, c.target_port);
    }
}

TEST(TunnelForwardRows, TheEditorAndTheTunnelsWindowTakeAndRefuseTheSameRows) {
    TunnelForwardsEditor editor(nullptr);
    editor.show();
    // Declared before the window so that it outlives the callback, which holds it by reference.
    std::vector<StoredTunnel> added;
    SshTunnelsWindow::Actions actions;
    actions.states = [] { return std::vector<TunnelState>{}; };
    actions.add = [&](const StoredTunnel& t) { added.push_back(t); };
    SshTunnelsWindow window(nullptr, "rows", std::move(actions));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The loop dereferences both rows, so a null one has to end the test here.
    ASSERT_NE(editor.row, nullptr);
    ASSERT_NE(window.row, nullptr);

    for (const Typed& c : CASES) {
        SCOPED_TRACE(c.name);
        const size_t editor_before = editor.forwards().size();
        const size_t window_before = added.size();
        type_into(*editor.row, c);
        type_into(*window.row, c);
        EXPECT_EQ(editor.target_host_entry->isVisible(), c.kind != 2);
        EXPECT_EQ(window.target_host_entry->isVisible(), c.kind != 2);
        // The two widgets are submitted by different routes. Return goes to the last field in
        // view: the bind port for a dynamic forward, the target port otherwise.
        QTest::mouseClick(editor.add_button, Qt::LeftButton);
        // The window also adds on Return.
        QTest::keyClick(c.kind == 2 ? window.bind_port_entry : window.target_port_entry,
                        Qt::Key_Return);
        // The sizes are asserted before back() is called, because back() on an empty list is
        // undefined.
        if (c.forward) {
            ASSERT_EQ(editor.forwards().size(), editor_before + 1);
            ASSERT_EQ(added.size(), window_before + 1);
            EXPECT_EQ(editor.forwards().back(), *c.forward);
            EXPECT_EQ(added.back(), *c.forward);
            // Taken: the ports and target are cleared for the next one.
            EXPECT_TRUE(editor.bind_port_entry->text().isEmpty());
            EXPECT_TRUE(window.bind_port_entry->text().isEmpty());
        } else {
            EXPECT_EQ(editor.forwards().size(), editor_before);
            EXPECT_EQ(added.size(), window_before);
        }
        EXPECT_TRUE(editor.warning_label->text().contains(c.reason))
            << editor.warning_label->text().toStdString();
        EXPECT_EQ(window.warning_label->text(), editor.warning_label->text());
        // contains("") is true for any text, so for a row without a reason the check above proves
        // nothing; this one catches an unwanted warning there.
        EXPECT_EQ(*c.reason == 0, editor.warning_label->text().isEmpty());
    }
    // The same names for assistive tools in both.
    for (auto [a, b] : {std::pair<QWidget*, QWidget*>{editor.kind_combo, window.kind_combo},
                        {editor.bind_address_entry, window.bind_address_entry},
                        {editor.bind_port_entry, window.bind_port_entry},
                        {editor.target_host_entry, window.target_host_entry},
                        {editor.target_port_entry, window.target_port_entry},
                        {editor.add_button, window.add_button}}) {
        // Without this, two empty names would count as equal.
        EXPECT_FALSE(a->accessibleName().isEmpty());
        EXPECT_EQ(a->accessibleName(), b->accessibleName());
    }
}

}  // namespace
