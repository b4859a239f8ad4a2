#include "windows/server_checks.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "common/timing.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"

namespace server_checks {

namespace {

// %g leaves out trailing zeros, so 30.0 reads "30" and 2.5 reads "2.5" in the timeout messages.
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Succeeds only if the whole text is one number. from_chars takes neither a leading '+' nor white
// space, so the plus is stepped over here and callers pass trimmed text. The p == e test rejects
// leftovers such as "12.5x"; empty text fails as well.
bool parse_double(const std::string& text, double& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
}

// Same contract as parse_double for whole numbers: "42" passes, while "42.5" stops at the point
// and is rejected. A value too large for long long fails through ec.
bool parse_int(const std::string& text, long long& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
}

// Limit for the resource and service commands; the latency probe and the device listing use
// check_answer_timeout_s instead.
double command_timeout() {
    return timing().check_command_timeout_s;
}

// "Disk Usage (/)"-style row with an integer share and its threshold.
CheckRow share_row(const std::string& check, long long value, long long limit) {
    // The limit itself still counts as OK: with a limit of 85, 85 gives OK and 86 gives WARN.
    const bool warn = value > limit;
    return {check, warn ? "WARN" : "OK", std::to_string(value) + "% used", warn ? "warn" : "ok"};
}

}  // namespace

WorkerPool& check_pool() {
    // Created on first use and held by pointer, so no static destructor runs on the pool at
    // program exit.
    static WorkerPool* pool = new WorkerPool(64, "server-checks");
    return *pool;
}

std::string trim(const std::string& text) {
    const char* ws = " \t\n\r\f\v";
    const auto b = text.find_first_not_of(ws);
    // Blank text has to leave here, since substr would throw when given npos as its start.
    if (b == std::string::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// The exit status plays no part in the result. A command that fails without printing yields an
// empty string, which the number parsers then reject.
std::string run_for_output(SshConnection& conn, const std::string& command, double timeout_s) {
    SshExecResult r;
    try {
        r = conn.exec(command, timeout_s);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    // A timeout is reported in the result rather than thrown by exec, so it is turned into an
    // exception here and callers have one failure path.
    if (r.timed_out)
        throw std::runtime_error("Command timed out after " + seconds_text(timeout_s) + " s");
    return trim(r.out);
}

void run_health_checks(SshConnection& conn, const std::function<void(const CheckRow&)>& report) {
    // Answer time: until the server has opened a channel and taken a command.
    try {
        const SshExecResult r = conn.exec("ls", timing().check_answer_timeout_s);
        report({"Latency (Ping)", "OK", fixed(r.accepted_ms, 2) + " ms", "ok"});
    } catch (const std::exception& e) {
        report({"Latency (Ping)", "ERROR", e.what(), "error"});
    }

    try {
        const std::string cpu_text = run_for_output(conn, CPU_COMMAND, command_timeout());
        double cpu = 0;
        if (!parse_double(cpu_text, cpu))
            throw std::runtime_error("CPU usage is not a number: '" + cpu_text + "'");
        const bool cpu_warn = cpu > 80.0;
        report({"CPU Usage", cpu_warn ? "WARN" : "OK", fixed(cpu, 1) + "%", cpu_warn ? "warn" : "ok"});

        const std::string ram_text = run_for_output(conn, RAM_COMMAND, command_timeout());
        long long ram = 0;
        if (!parse_int(ram_text, ram))
            throw std::runtime_error("memory usage is not a whole number: '" + ram_text + "'");
        report(share_row("RAM Usage", ram, 85));

        std::string disk_text = run_for_output(conn, DISK_COMMAND, command_timeout());
        std::string digits;
        for (char c : disk_text)
            if (c != '%') digits += c;
        long long disk = 0;
        if (!parse_int(digits, disk))
            throw std::runtime_error("disk usage is not a whole number: '" + disk_text + "'");
        report(share_row("Disk Usage (/)", disk, 90));
    } catch (const std::exception& e) {
        report({"Resource Check", "ERROR", e.what(), "error"});
    }

    for (const char* service : SERVICES) {
        try {
            const SshExecResult r = conn.exec(
                std::string("systemctl is-active --quiet ") + service, command_timeout());
            if (!r.timed_out && r.exit_status == 0)
                report({std::string("Service: ") + service, "Running", "Active", "ok"});
        } catch (const std::exception&) {
            // A service that cannot be asked about is left out, like an inactive one.
        }
    }
}

// Returns exactly two rows, CPU then RAM. Each has its own try block, so unlike in
// run_health_checks a failed CPU reading does not suppress the memory row. A null conn is thrown
// into the same handlers and gives two error rows.
std::vector<CheckRow> live_snapshot(SshConnection* conn) {
    std::vector<CheckRow> rows;
    try {
        if (!conn) throw std::runtime_error("not connected");
        double cpu = 0;
        if (!parse_double(run_for_output(*conn, CPU_COMMAND, command_timeout()), cpu))
            throw std::runtime_error("not a number");
        rows.push_back({"CPU Usage", "OK", fixed(cpu, 1) + "%", "ok"});
    } catch (const std::exception&) {
        rows.push_back({"CPU Usage", "ERROR", "Could not fetch", "error"});
    }
    try {
        if (!conn) throw std::runtime_error("not connected");
        long long ram = 0;
        if (!parse_int(run_for_output(*conn, RAM_COMMAND, command_timeout()), ram))
            throw std::runtime_error("not a number");
        rows.push_back({"RAM Usage", "OK", std::to_string(ram) + "% used", "ok"});
    } catch (const std::exception&) {
        rows.push_back({"RAM Usage", "ERROR", "Could not fetch", "error"});
    }
    return rows;
}

DeviceListing list_devices(SshConnection* conn) {
    static const std::pair<const char*, const char*> categories[] = {
        {"USB Devices", "lsusb"},
        {"PCI Devices (VGA, LAN, Audio)", "lspci"},
        {"Block Devices (Drives)", "lsblk"},
        {"Connected Displays (HDMI, DP)", "xrandr --query | grep ' connected'"},
        {"Audio Playback Devices", "aplay -l"}};
    DeviceListing out;
    for (const auto& [name, command] : categories) {
        std::vector<std::string> lines;
        try {
            // Checked inside the loop so that a null connection still yields every category, each
            // with an error line.
            if (!conn) throw std::runtime_error("Not connected");
            SshExecResult r = conn->exec(command, timing().check_answer_timeout_s);
            if (r.timed_out)
                throw std::runtime_error("Command timed out after " +
                                         seconds_text(timing().check_answer_timeout_s) + " s");
            // Invalid bytes go first, then the ends are trimmed, so a final newline does not
            // produce an empty last line.
            const std::string text = trim(drop_invalid_utf8(r.out));
            if (text.empty()) {
                lines.push_back("Not found or command failed.");
            } else {
                size_t start = 0;
                for (;;) {
                    const size_t nl = text.find('\n', start);
                    // Passing npos as the count takes the rest of the text, which covers the last
                    // line. Inner blank lines are kept: "a\n\nb" gives "a", "" and "b".
                    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
                    if (nl == std::string::npos) break;
                    start = nl + 1;
                }
            }
        } catch (const std::exception& e) {
            // Assignment replaces whatever was collected, leaving the error as the category's only
            // line.
            lines = {std::string("Error executing command: ") + e.what()};
        }
        out.emplace_back(name, std::move(lines));
    }
    return out;
}

// Decodes one sequence at a time and copies it only if it is complete and well formed. Valid
// characters pass through byte for byte; nothing is inserted where bytes are dropped.
std::string drop_invalid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        // Smallest code point that needs this length. It exposes overlong forms: E0 80 AF decodes
        // to 0x2F, below 0x800, and is refused.
        unsigned min = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        }
        // A len of 0 means the byte cannot start a sequence, such as a stray continuation byte.
        // The bounds test must come before the loop, which reads up to s[i + len - 1].
        bool ok = len > 0 && i + len <= n;
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. C3 A9
        // gives 3, then (3 << 6) | 0x29 = 0xE9.
        unsigned cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Surrogates and values above 0x10FFFF can be encoded by the bit pattern but are not valid
        // in UTF-8.
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            // Skipping only one byte saves valid text after a broken lead: in C3 28 the C3 is
            // dropped and the 28, "(", is kept.
            ++i;  // drop the byte; what follows is decoded afresh
        }
    }
    return out;
}

}  // namespace server_checks
