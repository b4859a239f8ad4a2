#pragma once
// Where a saved entry's host is and whether its port answers. Blocking: runs
// on a worker thread, never on the UI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ProbeResult {
    bool online = false;
    std::string ip_type = "unknown";  // "local", "public" or "unknown"
};

inline constexpr int PROBE_CONNECT_TIMEOUT_MS = 2000;

// A decimal integer, optionally signed, with blanks around it allowed; nothing
// for anything else (empty text, "abc", "1.5", "12 34").
std::optional<long long> read_whole_number(std::string_view text);

// Opens a TCP connection to address:port and closes it at once without
// sending anything; true when it was established within timeout_ms.
bool tcp_connect_probe(uint32_t address, long long port, int timeout_ms);

// The address class of host and whether host:port accepts a connection. The
// host is resolved once (through the resolver get_ip_type uses, so an injected
// resolver also decides the address connected to). A missing, empty or
// non-numeric port leaves online false.
ProbeResult probe_reachability(const std::string& host, const std::optional<std::string>& port,
                               int timeout_ms = PROBE_CONNECT_TIMEOUT_MS);

class WorkerPool;
// The bounded pool the saved-connections probes run on. Apart from the shared
// pool: a large store of unreachable hosts queues its probes (up to the
// timeout each) here, not in front of the sessions' work.
WorkerPool& probe_pool();
