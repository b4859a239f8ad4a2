#pragma once
// The commands that the health, devices and report windows run on a server,
// and how their output is read. No widgets: the windows' workers call these
// and post what they return to the UI thread.
#include <functional>
#include <string>
#include <utility>
#include <vector>

class SshConnection;
class WorkerPool;

// One row of a check: name, "OK" / "WARN" / "ERROR" / "Running", the value
// or the failure text, and the row's colour tag (ok, warn, error).
struct CheckRow {
    std::string check;
    std::string status;
    std::string details;
    std::string tag;
};

// A category of the devices listing and its lines, in order.
using DeviceListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

namespace server_checks {

inline constexpr const char* CPU_COMMAND =
    "top -bn1 | grep 'Cpu(s)' | sed 's/.*, *\\([0-9.]*\\)%* id.*/\\1/' | awk '{print 100 - $1}'";
inline constexpr const char* RAM_COMMAND = "free -m | awk 'NR==2{printf \"%d\", $3/$2*100}'";
inline constexpr const char* DISK_COMMAND = "df -h / | awk 'NR==2{print $5}'";
inline constexpr const char* SERVICES[] = {"sshd",    "ssh",   "nginx",     "apache2",
                                           "httpd",   "mysql", "postgresql"};

// The checks' workers. They mostly wait on servers, so there are enough for
// one per checked server at once (bounded, never destroyed).
WorkerPool& check_pool();

// Standard output of command, trimmed of white space at both ends. Throws
// std::runtime_error with the failure's text when the command cannot be run
// or has not ended within timeout_s (it is then killed).
std::string run_for_output(SshConnection& conn, const std::string& command, double timeout_s);

// The health checks of one server in their order: answer time, CPU, memory,
// disk, then the running services. Each row goes to emit as soon as it is
// known.
void run_health_checks(SshConnection& conn, const std::function<void(const CheckRow&)>& emit);

// The report's snapshot of a server: CPU and memory, "OK" whatever the
// value, "ERROR" / "Could not fetch" for a command that fails.
std::vector<CheckRow> live_snapshot(SshConnection* conn);

// The five device categories with the lines of their commands; conn null
// stands for a session whose connection is gone.
DeviceListing list_devices(SshConnection* conn);

// text without the bytes that are not valid UTF-8.
std::string drop_invalid_utf8(const std::string& text);
std::string trim(const std::string& text);

}  // namespace server_checks
