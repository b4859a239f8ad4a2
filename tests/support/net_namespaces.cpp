/*
 * Builds small networks out of kernel namespaces by running the ip, unshare and nsenter tools. A
 * NetNamespace keeps a sleeping process alive as its holder, and that process's pid is the handle
 * by which everything else enters the namespace. link_namespaces joins two of them, or the host
 * and one, by a veth pair with IPv4 and IPv6 addresses; JumpTopology chains three such links. A
 * command that fails throws with its output.
 */
#include "support/net_namespaces.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The words are joined by spaces without quoting and go through a shell, so none may hold spaces
// or shell characters.
void must(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    std::string out;
    if (run_command(cmd + " 2>&1", &out) != 0)
        throw std::runtime_error("network namespace: command failed: " + cmd + "\n" + out);
}

// The first child of pid, from /proc (the holder's namespace init).
pid_t child_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

// Shared by the whole process, so that each link gets its own interface names and IPv6 prefix.
std::atomic<int> links_made{0};

}  // namespace

NetNamespace::NetNamespace() {
    require_program("unshare");
    require_program("nsenter");
    require_program("setpriv");
    require_program("ip");
    // setpriv and unshare replace themselves by exec, so holder_.pid() stays that of unshare, and
    // its forked child, sleep, is pid 1 of the new process namespace. The KILL set here takes the
    // place of the SIGTERM that Process asks for on the parent's death.
    holder_ = Process({"setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--pid",
                       "--fork", "--kill-child", "--", "sleep", "infinity"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The child appears only after unshare has made the namespaces and forked; until then child_of
    // gives no positive pid.
    while ((init_pid_ = child_of(holder_.pid())) <= 0) {
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("network namespace: its holder did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    must({"nsenter", "--target", std::to_string(init_pid_), "--net", "--", "ip", "link", "set",
          "lo", "up"});
}

NetNamespace::~NetNamespace() {
    holder_.stop();
}

std::vector<std::string> NetNamespace::enter(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"nsenter", "--target", std::to_string(init_pid_), "--net",
                                    "--pid", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

NetLink link_namespaces(const NetNamespace* near, const NetNamespace& far) {
    // Enters the network namespace only, not the process namespace: far.pid() below is a number of
    // this process's pid namespace and would mean something else inside.
    auto in_near = [&](std::vector<std::string> argv) {
        if (!near) return argv;
        std::vector<std::string> out = {"nsenter", "--target", std::to_string(near->pid()),
                                        "--net", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    };
    const std::vector<std::string> in_far = {"nsenter", "--target", std::to_string(far.pid()),
                                             "--net", "--"};
    const int serial = links_made++;
    // Interface names may have at most 15 characters; the modulo keeps the pid to five digits, as
    // in "tvj12345x0n".
    const std::string base = "tvj" + std::to_string(::getpid() % 100000) + "x" + std::to_string(serial);
    const std::string near_if = base + "n", far_if = base + "f";
    // A /30 that no interface of the host uses now.
    std::string used;
    run_command("ip -o -4 addr show 2>/dev/null", &used);
    int block = -1;
    for (int i = 0; i < 512 * 64; ++i) {
        const int candidate = (static_cast<int>(::getpid()) * 61 + serial * 7 + i) % (512 * 64);
        const int third = candidate / 64, fourth = (candidate % 64) * 4;
        const std::string prefix = "198." + std::to_string(18 + third / 256) + "." +
                                   std::to_string(third % 256) + "." + std::to_string(fourth + 1);
        // The space and slash make the match exact, so .1 is not found inside .17. The listing
        // shows this process's namespace alone; serial * 7 gives links between other namespaces
        // different starting points.
        if (used.find(" " + prefix + "/") == std::string::npos) {
            block = candidate;
            break;
        }
    }
    if (block < 0) throw std::runtime_error("network namespace: no free address block");
    const int third = block / 64, fourth = (block % 64) * 4;
    const std::string net = "198." + std::to_string(18 + third / 256) + "." + std::to_string(third % 256) + ".";
    NetLink link{net + std::to_string(fourth + 1), net + std::to_string(fourth + 2), {}, {}};

    // The far end is created directly in the other namespace, so it never shows up in the near
    // one.
    auto cmd = in_near({"ip", "link", "add", near_if, "type", "veth", "peer", "name", far_if,
                        "netns", std::to_string(far.pid())});
    must(cmd);
    must(in_near({"ip", "addr", "add", link.near_address + "/30", "dev", near_if}));
    must(in_near({"ip", "link", "set", near_if, "up"}));
    std::vector<std::string> far_cmd = in_far;
    for (const auto& w : {"ip", "addr", "add"}) far_cmd.push_back(w);
    far_cmd.push_back(link.far_address + "/30");
    far_cmd.push_back("dev");
    far_cmd.push_back(far_if);
    must(far_cmd);
    far_cmd = in_far;
    for (const auto& w : {"ip", "link", "set"}) far_cmd.push_back(w);
    far_cmd.push_back(far_if);
    far_cmd.push_back("up");
    must(far_cmd);

    // IPv6: fd00:<pid>:<link>::1 and ::2; nodad, as nothing else is on the link.
    char prefix6[64];
    // The pid is split into two 16-bit groups: pid 70000 (0x11170) and serial 2 give
    // fd00:1:1170:2::1 and ::2.
    const unsigned pid = static_cast<unsigned>(::getpid());
    std::snprintf(prefix6, sizeof prefix6, "fd00:%x:%x:%x::", (pid >> 16) & 0xffff, pid & 0xffff,
                  static_cast<unsigned>(serial) & 0xffff);
    link.near_address6 = std::string(prefix6) + "1";
    link.far_address6 = std::string(prefix6) + "2";
    must(in_near({"ip", "-6", "addr", "add", link.near_address6 + "/64", "dev", near_if, "nodad"}));
    far_cmd = in_far;
    for (const auto& w : {"ip", "-6", "addr", "add"}) far_cmd.push_back(w);
    far_cmd.push_back(link.far_address6 + "/64");
    far_cmd.push_back("dev");
    far_cmd.push_back(far_if);
    far_cmd.push_back("nodad");
    must(far_cmd);
    return link;
}

// The namespaces are declared before the links, so all three holders run by the time their pids
// are needed here.
JumpTopology::JumpTopology()
    : host_a_(link_namespaces(nullptr, a_)),
      a_b_(link_namespaces(&a_, b_)),
      b_c_(link_namespaces(&b_, c_)) {}

}  // namespace testsupport
