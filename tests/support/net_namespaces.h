#pragma once
// Network namespaces that a test makes for itself: hosts that only some
// other host can reach, with nothing left on the machine afterwards.
//
// Each namespace is held by `unshare --net --pid --fork --kill-child` under
// a parent-death signal: when the test process ends, even by a crash, the
// holder dies, the kernel kills every process of its process namespace
// (servers started there too), the network namespace goes and its veth
// links with it. The links use 198.18.0.0/15 (set aside for tests), with a
// /30 per link that no interface of this machine uses yet, and IPv6 too: a
// /64 of the unique local fd00::/8, named after this process and the link.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

class NetNamespace {
  public:
    NetNamespace();  // throws (the test fails) when unshare, nsenter or ip is missing
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // argv run inside: its network and its process namespace.
    std::vector<std::string> enter(const std::vector<std::string>& argv) const;
    pid_t pid() const { return init_pid_; }

  private:
    Process holder_;
    pid_t init_pid_ = -1;
};

// A veth link between two namespaces (null: this, the host's), each end with
// an address of its own /30.
struct NetLink {
    std::string near_address;  // in the first namespace
    std::string far_address;   // in the second
    std::string near_address6;  // the same ends by IPv6 (fd00::/8, usable at once)
    std::string far_address6;
};
NetLink link_namespaces(const NetNamespace* near, const NetNamespace& far);

// The host (this process) reaches A; A reaches B; B reaches C. Nothing
// routes from the host to B or C, nor from A to C.
class JumpTopology {
  public:
    JumpTopology();
    std::string a_address() const { return host_a_.far_address; }  // seen from the host
    std::string b_address() const { return a_b_.far_address; }      // seen from A
    std::string c_address() const { return b_c_.far_address; }      // seen from B
    // Where B sees A's connections come from, and C those of B.
    std::string a_seen_from_b() const { return a_b_.near_address; }
    std::string b_seen_from_c() const { return b_c_.near_address; }
    // The same by IPv6.
    std::string a_address6() const { return host_a_.far_address6; }
    std::string b_address6() const { return a_b_.far_address6; }
    std::string a_seen_from_b6() const { return a_b_.near_address6; }
    const NetNamespace& a() const { return a_; }
    const NetNamespace& b() const { return b_; }
    const NetNamespace& c() const { return c_; }

  private:
    NetNamespace a_, b_, c_;
    NetLink host_a_, a_b_, b_c_;
};

}  // namespace testsupport
