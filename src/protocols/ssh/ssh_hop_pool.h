#pragma once
// The jump hosts in use, shared: one connection per distinct hop.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_connection.h"

class SshHop;

// Hops are told apart by everything that logs into them (host, port, user,
// method and credentials, known_hosts) and by the hops before them, so two
// sessions share a hop only when each would have logged into it alike. The
// pool holds hops weakly: a hop closes with the last connection behind it.
class SshHopPool {
  public:
    static SshHopPool& shared();

    // The last hop of chain, reached through the ones before it; each hop
    // that is up is reused, each other one connected (once, however many
    // callers ask for it at the same time: the others wait for that one
    // attempt and share its result). Throws SshError naming the hop.
    std::shared_ptr<SshHop> acquire(const std::vector<SshConnectOptions>& chain,
                                    const SshPrompts& prompts);

    // Logins to jump hosts made by this pool since the start.
    long logins() const { return logins_; }
    // Hops that are up now.
    int live_hops();

  private:
    struct Entry {
        std::weak_ptr<SshHop> hop;
        std::shared_future<std::shared_ptr<SshHop>> pending;
        bool connecting = false;
    };
    std::shared_ptr<SshHop> get_or_connect(const std::string& key, const SshConnectOptions& o,
                                           const std::shared_ptr<SshHop>& before,
                                           const SshPrompts& prompts);
    std::shared_ptr<SshHop> connect_hop(const SshConnectOptions& o,
                                        const std::shared_ptr<SshHop>& before,
                                        const SshPrompts& prompts);
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::atomic<long> logins_{0};
};
