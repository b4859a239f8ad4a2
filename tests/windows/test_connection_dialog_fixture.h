#pragma once
// Shared set-up of the New Connection dialog tests: a fresh HOME with a real
// key file and encrypted store, an owner window, the dialog, an answering
// seam for its boxes, and a resolver that never lets a name reach real DNS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/availability.h"
#include "common/ip_type.h"
#include "common/message_box.h"
#include "windows/connection_dialog.h"
#include "windows/save_connection_dialog.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace conntest {

// A form field of the dialog by a short name ("ssh_host", "serial_baud", ...).
inline QLineEdit* field(ConnectionDialog* d, const std::string& name) {
    const std::map<std::string, QLineEdit*> fields = {
        {"ssh_host", d->ssh_host_entry},         {"ssh_port", d->ssh_port_entry},
        {"ssh_user", d->ssh_user_entry},         {"ssh_password", d->ssh_password_entry},
        {"ssh_key_path", d->ssh_key_path_entry}, {"ssh_passphrase", d->ssh_passphrase_entry},
        {"telnet_host", d->telnet_host_entry},   {"telnet_port", d->telnet_port_entry},
        {"ftp_host", d->ftp_host_entry},         {"ftp_port", d->ftp_port_entry},
        {"ftp_user", d->ftp_user_entry},         {"ftp_pass", d->ftp_pass_entry},
        {"serial_port", d->serial_port_entry},   {"serial_baud", d->serial_baud_entry}};
    return fields.at(name);
}

inline uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Processes events until pred holds or ms pass; true when it held.
inline bool wait_until(const std::function<bool()>& pred, int ms = 5000) {
    return testsupport::wait_until(pred, std::chrono::milliseconds(ms));
}

// Names known to the test resolve to what the test says; literal addresses
// are themselves; every other name does not resolve.
class FakeResolver {
  public:
    FakeResolver() {
        set_ipv4_resolver([this](const std::string& host) { return resolve(host); });
    }
    ~FakeResolver() { set_ipv4_resolver({}); }
    void add(const std::string& name, uint32_t address) {
        std::lock_guard lock(mutex_);
        names_[name] = address;
    }
    // While set, a look-up of name waits for release().
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        held_[name] = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        cv_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    std::optional<uint32_t> resolve(const std::string& host) {
        std::unique_lock lock(mutex_);
        if (held_.count(host)) {
            ++waiting_;
            cv_.wait(lock, [&] { return !held_.count(host); });
            --waiting_;
        }
        auto it = names_.find(host);
        if (it != names_.end()) return it->second;
        lock.unlock();
        // Only literal addresses: system_resolve_ipv4 would go to DNS for names.
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
            b < 256 && c < 256 && d < 256)
            return ipv4(a, b, c, d);
        return std::nullopt;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, uint32_t> names_;
    std::map<std::string, bool> held_;
    int waiting_ = 0;
};

inline ConnectionDetails entry(
    std::initializer_list<std::pair<const char*, ConnectionDetails>> kv) {
    ConnectionDetails e = ConnectionDetails::object();
    for (const auto& [k, v] : kv) e[k] = v;
    return e;
}

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        SERIAL_AVAILABLE = true;
        crypto = std::make_unique<CryptoManager>(home.path());
        creds = std::make_unique<CredentialsManager>(*crypto, home.path());
        creds->set_error_box([](const std::string& title, const std::string& text) {
            dialogs::error(nullptr, QString::fromStdString(title), QString::fromStdString(text));
        });
        master = std::make_unique<QWidget>();
        master->setGeometry(100, 50, 1000, 800);
        master->show();
    }

    void TearDown() override {
        if (dialog) dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Let the probes of the last load report before the resolver goes.
        resolver.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QCoreApplication::processEvents();
        master.reset();
        SERIAL_AVAILABLE = true;
        dialogs::take_asked();
    }

    // Writes the store as another instance would, through the real file.
    void write_store(const SavedConnections& data) {
        CryptoManager other_crypto(home.path());
        CredentialsManager other(other_crypto, home.path());
        other.save_credentials(data);
    }
    // Reads the store back from the encrypted file with fresh instances.
    SavedConnections read_store() {
        CryptoManager other_crypto(home.path());
        CredentialsManager other(other_crypto, home.path());
        return other.load_credentials();
    }

    ConnectionDialog* open() {
        dialog = new ConnectionDialog(
            master.get(), [this](const ConnectionDetails& d) { connected.push_back(d); },
            creds.get());
        return dialog;
    }

    // Closes the dialog and lets Qt delete it; true when it is gone.
    bool dialog_gone() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }

    // Picks a protocol the way a user does: keys on the closed drop-down list.
    void choose_protocol(const QString& name) {
        auto* combo = dialog->protocol_combobox;
        const int want = combo->findText(name);
        ASSERT_GE(want, 0) << name.toStdString();
        while (combo->currentIndex() < want) QTest::keyClick(combo, Qt::Key_Down);
        while (combo->currentIndex() > want) QTest::keyClick(combo, Qt::Key_Up);
        ASSERT_EQ(dialog->protocol_var, name);
    }

    // Picks an item of a closed drop-down list with the arrow keys.
    static void pick(QComboBox* combo, const QString& text) {
        combo->setFocus();
        const int want = combo->findText(text);
        ASSERT_GE(want, 0) << text.toStdString();
        while (combo->currentIndex() < want) QTest::keyClick(combo, Qt::Key_Down);
        while (combo->currentIndex() > want) QTest::keyClick(combo, Qt::Key_Up);
        ASSERT_EQ(combo->currentText(), text);
    }
    static void type_into(QLineEdit* e, const QString& text) {
        ASSERT_NE(e, nullptr);
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        if (!text.isEmpty()) QTest::keyClicks(e, text);
        ASSERT_EQ(e->text(), text);
    }

    // The row of the tree showing label (column 1), or nullptr.
    QTreeWidgetItem* row(const QString& label) {
        auto* tree = dialog->connection_tree;
        for (int g = 0; g < tree->topLevelItemCount(); ++g) {
            auto* group = tree->topLevelItem(g);
            if (group->text(1) == label) return group;
            for (int i = 0; i < group->childCount(); ++i)
                if (group->child(i)->text(1) == label) return group->child(i);
        }
        return nullptr;
    }
    // Group names as the tree shows them, top to bottom.
    std::vector<std::string> tree_groups() {
        std::vector<std::string> out;
        auto* tree = dialog->connection_tree;
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
            out.push_back(tree->topLevelItem(g)->text(1).toStdString());
        return out;
    }
    static std::vector<std::string> labels(const SavedConnections& data, const std::string& group) {
        std::vector<std::string> out;
        auto it = data.find(group);
        if (it == data.end()) return out;
        for (const auto& e : it->second) out.push_back(detail_text(e, "label", "?"));
        return out;
    }
    static std::vector<std::string> group_names(const SavedConnections& data) {
        std::vector<std::string> out;
        for (const auto& [name, entries] : data) out.push_back(name);
        return out;
    }

    void click_row(QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        auto* vp = dialog->connection_tree->viewport();
        const QPoint p = dialog->connection_tree->visualItemRect(item).center();
        QTest::mouseClick(vp, Qt::LeftButton, {}, p);
    }

    // Answers the next Save Connection dialog once it is open: types the name
    // and group and presses Save (or Cancel when cancel is true). What it saw
    // lands in seen_groups / seen_label.
    // log_choice, when given, is picked in its session-log list first.
    void answer_save_dialog(const QString& name, const QString& group, bool cancel = false,
                            const QString& log_choice = QString()) {
        QTimer::singleShot(0, [=, this] {
            auto* d = qobject_cast<SaveConnectionDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(d, nullptr) << "no Save Connection dialog";
            seen_groups = d->groups;
            seen_label = d->label_entry->text();
            seen_group_choice = d->group_combo->currentText();
            seen_log_choice =
                d->session_log_combo ? d->session_log_combo->currentText() : QStringLiteral("<none>");
            type_into(d->label_entry, name);
            d->group_combo->setFocus();
            type_into(d->group_combo->lineEdit(), group);
            if (!log_choice.isEmpty()) {
                ASSERT_NE(d->session_log_combo, nullptr);
                pick(d->session_log_combo, log_choice);
            }
            QTest::mouseClick(cancel ? d->cancel_button : d->save_button, Qt::LeftButton);
        });
    }

    testsupport::TempHome home;
    FakeResolver resolver;
    std::unique_ptr<CryptoManager> crypto;
    std::unique_ptr<CredentialsManager> creds;
    std::unique_ptr<QWidget> master;
    QPointer<ConnectionDialog> dialog;
    std::vector<ConnectionDetails> connected;
    QStringList seen_groups;
    QString seen_label;
    QString seen_group_choice;
    QString seen_log_choice;
};

}  // namespace conntest
