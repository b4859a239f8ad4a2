#pragma once
// Server figures of an SSH session's top bar: the commands sent to the
// server, how their output is read and how the values are shown.
#include <optional>
#include <string>

namespace ssh_stats {

inline constexpr const char* CPU_COMMAND =
    "top -bn1 | grep 'Cpu(s)' | sed 's/.*, *\\([0-9.]*\\)%* id.*/\\1/' | awk '{print 100 - $1}'";
inline constexpr const char* TEMP_COMMAND = "cat /sys/class/thermal/thermal_zone0/temp";
inline constexpr const char* MEMORY_COMMAND =
    "free -m | awk 'NR==2{printf \"%.2f %.2f\", $3/1024, $2/1024}'";
inline constexpr const char* DISK_COMMAND = "df -h / | awk 'NR==2{print $3, $2}'";

// What "Check Internet" pings: a public DNS resolver. Tests point it at a
// loopback address so that nothing leaves the machine.
std::string internet_check_address();
void set_internet_check_address(std::string address);  // empty: back to the default
std::string ping_command(const std::string& address);

// One run of the CPU and temperature commands. cpu < 0 means "unreadable",
// and temp is absent when the server has no temperature file.
struct CpuTemp {
    double cpu = -1;
    std::optional<double> temp;
};
// Nothing when either output cannot be read: both labels then stay as they are.
std::optional<CpuTemp> parse_cpu_temp(const std::string& cpu_out, const std::string& temp_out);

// One run of the memory and disk commands.
struct MemDisk {
    double ram_used = -1;
    double ram_total = -1;
    std::string storage_used = "N/A";
    std::string storage_total = "N/A";
};
// Nothing when either output cannot be read.
std::optional<MemDisk> parse_mem_disk(const std::string& mem_out, const std::string& disk_out);

// A label's new look; nothing means the label keeps its text and colour.
struct LabelLook {
    std::string text;
    const char* color = nullptr;  // nullptr: colour unchanged
};
std::optional<LabelLook> cpu_look(double cpu);
std::optional<LabelLook> temp_look(std::optional<double> temp);
std::optional<LabelLook> ram_look(double ram_used, double ram_total);
std::optional<LabelLook> storage_look(const std::string& used, const std::string& total);

// The whole trimmed text as a real number, or nothing.
std::optional<double> parse_number(const std::string& text);

}  // namespace ssh_stats
