#pragma once
// Where saved entries' hosts are and whether their ports answer. A round
// probes all its entries at once: every connection attempt waits in one poll
// loop on one thread, each with its own deadline, so a store full of silent
// hosts costs one time-out, not one per pool slot, and no thread per entry.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProbeResult {
    bool online = false;
    std::string ip_type = "unknown";  // "local", "public" or "unknown"
};

// A decimal integer, optionally signed, with blanks around it allowed; nothing
// for anything else (empty text, "abc", "1.5", "12 34").
std::optional<long long> read_whole_number(std::string_view text);

struct ProbeTarget {
    int64_t id = 0;
    std::string host;
    std::optional<std::string> port;  // as saved: a number's text, any text, or missing
};

// Called once per target of a round that was not cancelled, on a probe
// thread (never the caller's), so it must only hand the answer on.
using ProbeReport = std::function<void(int64_t id, const ProbeResult& result)>;

class ProbeRound {
  public:
    explicit ProbeRound(ProbeReport report) : report_(std::move(report)) {}
    // Stops the round: its connections close at once and no report runs
    // after cancel() returns. A look-up already asking the resolver finishes
    // on its own, and its answer is dropped.
    void cancel();
    bool cancelled() const;
    // Reports unless cancelled (internal: used by the probe threads).
    void deliver(int64_t id, const ProbeResult& result);

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    ProbeReport report_;
};

// What the caller keeps of a round: dropping it, or giving it a new round,
// cancels the old one, so a reload of the tree supersedes its last round.
class ProbeRoundHandle {
  public:
    ProbeRoundHandle() = default;
    explicit ProbeRoundHandle(std::shared_ptr<ProbeRound> round) : round_(std::move(round)) {}
    ~ProbeRoundHandle() { reset(); }
    ProbeRoundHandle(ProbeRoundHandle&& o) noexcept : round_(std::move(o.round_)) {}
    ProbeRoundHandle& operator=(ProbeRoundHandle&& o) noexcept {
        if (this != &o) {
            reset();
            round_ = std::move(o.round_);
        }
        return *this;
    }
    ProbeRoundHandle(const ProbeRoundHandle&) = delete;
    ProbeRoundHandle& operator=(const ProbeRoundHandle&) = delete;
    void reset() {
        if (round_) round_->cancel();
        round_.reset();
    }

  private:
    std::shared_ptr<ProbeRound> round_;
};

// Starts one round over targets. For each: an empty host is "unknown" and
// offline; otherwise the host is resolved once (literal IPv4 addresses at
// once, names through resolve_ipv4 on a small look-up pool, so a slow name
// holds up no literal address and no connection), classified, and when its
// port is a whole number from 1 to 65535 a TCP connection is tried with a
// time-out of timeout_ms (-1: the setting in timing()) and closed at once
// without sending anything.
ProbeRoundHandle start_probe_round(std::vector<ProbeTarget> targets, ProbeReport report,
                                   int timeout_ms = -1);
