/*
 * Turns the raw output of the server commands into numbers and then into label texts and colours.
 * The parse functions take the output of two commands together and give nothing when a needed part
 * is unreadable; the look functions give nothing for a value that marks "unknown". The only state
 * is the address to ping, guarded by a mutex.
 */
#include "core/ssh_stats.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/palette.h"

namespace ssh_stats {
namespace {

// Cloudflare's public resolver answers ping and needs no name look-up.
constexpr const char* DEFAULT_INTERNET_CHECK_ADDRESS = "1.1.1.1";

std::mutex g_address_mutex;
std::string g_address;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> split_blanks(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

std::string internet_check_address() {
    std::lock_guard lock(g_address_mutex);
    // The result is a copy made under the lock, so a later change of the address does not affect
    // it.
    return g_address.empty() ? DEFAULT_INTERNET_CHECK_ADDRESS : g_address;
}

void set_internet_check_address(std::string address) {
    std::lock_guard lock(g_address_mutex);
    g_address = std::move(address);
}

std::string ping_command(const std::string& address) {
    // Sends one echo request and waits up to five seconds for the answer.
    return "ping -c 1 -W 5 " + address;
}

std::optional<double> parse_number(const std::string& text) {
    std::string t = trim(text);
    // std::from_chars accepts a minus sign but no plus sign.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Anything left after the number makes the text invalid: "12.5%" gives nothing, not 12.5.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<CpuTemp> parse_cpu_temp(const std::string& cpu_out, const std::string& temp_out) {
    const auto cpu = parse_number(cpu_out);
    if (!cpu) return std::nullopt;
    CpuTemp r;
    r.cpu = *cpu;
    // Empty output means there is no temperature, and the CPU value still counts. Text that is not
    // a number discards both.
    if (!trim(temp_out).empty()) {
        const auto milli = parse_number(temp_out);
        if (!milli) return std::nullopt;
        // The kernel reports thousandths of a degree: 48500 becomes 48.5.
        r.temp = *milli / 1000.0;
    }
    return r;
}

std::optional<MemDisk> parse_mem_disk(const std::string& mem_out, const std::string& disk_out) {
    const auto mem = split_blanks(mem_out);
    // Exactly two words are expected, such as "1.52 7.63". The disk sizes below remain text
    // because df -h adds units.
    if (mem.size() != 2) return std::nullopt;
    const auto used = parse_number(mem[0]);
    const auto total = parse_number(mem[1]);
    if (!used || !total) return std::nullopt;
    const auto disk = split_blanks(disk_out);
    if (disk.size() != 2) return std::nullopt;
    return MemDisk{*used, *total, disk[0], disk[1]};
}

std::optional<LabelLook> cpu_look(double cpu) {
    // Written as a negated comparison so that NaN is turned away along with negative values.
    if (!(cpu >= 0)) return std::nullopt;
    return LabelLook{"CPU: " + one_decimal(cpu) + "%",
                     cpu > 70 ? CPU_WARN_COLOR : FOREGROUND_COLOR};
}

std::optional<LabelLook> temp_look(std::optional<double> temp) {
    if (!temp || !(*temp >= 0)) return std::nullopt;
    return LabelLook{"Temp: " + one_decimal(*temp) + "\u00B0C",
                     *temp > 60 ? TEMP_WARN_COLOR : FOREGROUND_COLOR};
}

std::optional<LabelLook> ram_look(double ram_used, double ram_total) {
    if (!(ram_used >= 0)) return std::nullopt;
    return LabelLook{"RAM: " + one_decimal(ram_used) + "/" + one_decimal(ram_total) + "G", nullptr};
}

std::optional<LabelLook> storage_look(const std::string& used, const std::string& total) {
    if (used == "N/A") return std::nullopt;
    return LabelLook{"Disk: " + used + "/" + total, nullptr};
}

}  // namespace ssh_stats
