#include "test_session_kind.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/ip_type.h"
#include "common/timing.h"
#include "sessions/placeholder_session.h"

namespace {
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
}  // namespace

void TestSession::release_hung_connects() {
    {
        std::lock_guard lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
}

void TestSession::reset_hung_connects() {
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = false;
}

ConnectResult TestSession::connect() {
    const std::string behaviour = detail_text(details(), "test_behaviour", "connect");
    const std::string error = detail_text(details(), "test_error", "refused");
    if (behaviour == "fail") {
        set_connected(false);
        return ConnectResult::failure(error);
    }
    if (behaviour == "throw") throw std::runtime_error(error);
    if (behaviour == "hang") {
        std::unique_lock lock(g_gate_mutex);
        g_gate_cv.wait(lock, [] { return g_gate_open; });
    }
    set_connected(true);
    return ConnectResult::success();
}

void TestSession::build_ui() {
    ++build_calls;
    clear_master();
    _create_top_bar(master());
    if (detail_text(details(), "test_view") == "browser") {
        // A kind without an output area (like FTP): two lists, no terminal.
        master_layout()->addWidget(new QWidget(master()), 1);
        return;
    }
    auto* out = new QPlainTextEdit(master());
    out->setObjectName(QStringLiteral("terminal_output"));
    out->setReadOnly(true);
    set_terminal_output(out);
    auto* in = new QLineEdit(master());
    in->setObjectName(QStringLiteral("command_input"));
    in->setEnabled(interactive);
    input = in;
    master_layout()->addWidget(out, 1);
    master_layout()->addWidget(in);
}

void TestSession::on_closing() {
    ++close_calls;
    if (set_connected(false)) ++closed_effect;
    report_closed();
}

void TestSession::set_interactive(bool is_interactive) {
    interactive = is_interactive;
    if (input) input->setEnabled(is_interactive);
}

MainAppWindow::SessionFactory test_session_factory() {
    return [](const std::string& kind, SessionContext context) -> std::shared_ptr<BaseSession> {
        if (kind != "SSH" && kind != "TELNET" && kind != "FTP/FTPS" && kind != "SERIAL (COM)")
            return std::make_shared<PlaceholderSession>(std::move(context));
        auto s = std::make_shared<TestSession>(std::move(context));
        s->kind = kind;
        return s;
    };
}

void install_test_resolver(std::map<std::string, std::string> names) {
    // The table is captured by value because the resolver is used long after this call returns.
    set_ipv4_resolver([names](const std::string& host) -> std::optional<uint32_t> {
        std::string text = host;
        if (auto it = names.find(host); it != names.end()) text = it->second;
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) return ntohl(a.s_addr);
        return std::nullopt;
    });
}
