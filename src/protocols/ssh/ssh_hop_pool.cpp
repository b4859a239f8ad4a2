#include "protocols/ssh/ssh_hop_pool.h"

#include "protocols/ssh/ssh_connection_impl.h"
#include "protocols/ssh/ssh_hop.h"

namespace {

// Everything that makes a login to a hop what it is. Held in memory only.
std::string identity(const SshConnectOptions& o) {
    const char sep = '\x1f';
    std::string key;
    for (const std::string& part :
         {o.host, std::to_string(o.port), o.user, std::to_string(static_cast<int>(o.method)),
          o.password, o.key_path, o.key_passphrase, o.certificate_path, o.agent_socket,
          o.known_hosts.string()}) {
        key += part;
        key += sep;
    }
    return key;
}

}  // namespace

SshHopPool& SshHopPool::shared() {
    static auto* pool = new SshHopPool;  // never destroyed: hops' threads outlive main
    return *pool;
}

int SshHopPool::live_hops() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [key, entry] : entries_)
        if (auto hop = entry.hop.lock(); hop && hop->is_connected()) ++n;
    return n;
}

std::shared_ptr<SshHop> SshHopPool::acquire(const std::vector<SshConnectOptions>& chain,
                                            const SshPrompts& prompts) {
    std::shared_ptr<SshHop> hop;
    std::string key;
    for (const SshConnectOptions& o : chain) {
        key += identity(o);
        key += '\x1e';
        hop = get_or_connect(key, o, hop, prompts);
    }
    return hop;
}

std::shared_ptr<SshHop> SshHopPool::get_or_connect(const std::string& key,
                                                   const SshConnectOptions& o,
                                                   const std::shared_ptr<SshHop>& before,
                                                   const SshPrompts& prompts) {
    std::promise<std::shared_ptr<SshHop>> promise;
    {
        std::unique_lock lock(mutex_);
        std::erase_if(entries_, [](const auto& item) {
            return !item.second.connecting && item.second.hop.expired();
        });
        Entry& entry = entries_[key];
        if (auto hop = entry.hop.lock(); hop && hop->is_connected()) return hop;
        if (entry.connecting) {
            auto pending = entry.pending;
            lock.unlock();
            return pending.get();  // rethrows that attempt's error
        }
        entry.connecting = true;
        entry.pending = promise.get_future().share();
    }
    std::shared_ptr<SshHop> hop;
    try {
        hop = connect_hop(o, before, prompts);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            Entry& entry = entries_[key];
            entry.connecting = false;
            entry.pending = {};
        }
        promise.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[key];
        entry.hop = hop;
        entry.connecting = false;
        entry.pending = {};
    }
    promise.set_value(hop);
    return hop;
}

std::shared_ptr<SshHop> SshHopPool::connect_hop(const SshConnectOptions& o,
                                                const std::shared_ptr<SshHop>& before,
                                                const SshPrompts& prompts) {
    SshConnectOptions own = o;
    own.via.clear();
    const std::string prefix = SshHop::error_prefix(own);
    std::string label = own.label.empty() ? prefix.substr(9, prefix.find(" (") - 9) : own.label;
    std::shared_ptr<SshConnection> conn;
    if (before) {
        // Errors of the way there name the hop before this one, which could
        // not reach it; those of the login name this one.
        conn = before->login_behind(own, prompts, label, prefix);
    } else {
        try {
            conn = SshConnection::connect_over(own, prompts, -1, nullptr, label);
        } catch (const SshError& e) {
            throw SshError(prefix + e.what());
        }
    }
    ++logins_;
    return SshHop::start(std::move(conn), own);
}
