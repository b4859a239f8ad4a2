#pragma once
// Where the UI thread is while it stalls: a watcher thread notes the UI
// thread's last heartbeat, and while the beat is overdue it interrupts the
// UI thread every few milliseconds and records its stack. print() shows the
// innermost frames of this program most often seen, so a stall on or off the
// CPU (a lock, a blocking call) is both visible. Enabled by the benchmark
// only when asked (TOVARIN_TRACE_STALLS=1): the interruptions cost time.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

class StallSampler {
  public:
    static constexpr int depth = 64;
    static constexpr int capacity = 20000;

    explicit StallSampler(int overdue_ms = 30) : overdue_ms_(overdue_ms) {
        self_ = this;
        ui_ = pthread_self();
        struct sigaction sa {};
        sa.sa_handler = &StallSampler::on_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPROF, &sa, nullptr);
        void* warm[2];
        backtrace(warm, 2);  // loads libgcc before any signal needs it
        beat();
        watcher_ = std::thread([this] { watch(); });
    }
    ~StallSampler() {
        stop_ = true;
        watcher_.join();
        signal(SIGPROF, SIG_IGN);
    }
    // Called from the UI thread's heartbeat.
    void beat() {
        last_beat_ns_ = now_ns();
        paused_ = false;
    }
    // No sampling until the next beat.
    void pause() { paused_ = true; }

    void print(int top = 12) const {
        const int n = std::min(count_.load(), capacity);
        std::map<std::string, int> by_site;
        for (int i = 0; i < n; ++i) by_site[describe(samples_[static_cast<size_t>(i)])]++;
        std::vector<std::pair<int, std::string>> sorted;
        for (auto& [k, v] : by_site) sorted.emplace_back(v, k);
        std::sort(sorted.rbegin(), sorted.rend());
        std::printf("stack samples taken while the UI thread was overdue: %d\n", n);
        // The longest episodes, each sample's event.
        std::map<long long, std::vector<int>> episodes;
        for (int i = 0; i < n; ++i) episodes[samples_[static_cast<size_t>(i)].overdue_since_ns].push_back(i);
        std::vector<std::pair<long long, long long>> lengths;
        for (auto& [since, idx] : episodes)
            lengths.emplace_back(samples_[static_cast<size_t>(idx.back())].at_ns - since, since);
        std::sort(lengths.rbegin(), lengths.rend());
        for (size_t e = 0; e < lengths.size() && e < 3; ++e) {
            std::printf("episode of at least %.1f ms:\n", lengths[e].first / 1e6);
            for (int i : episodes[lengths[e].second]) {
                const Sample& smp = samples_[static_cast<size_t>(i)];
                std::printf("  +%5.1f  %s\n", (smp.at_ns - smp.overdue_since_ns) / 1e6,
                            describe(smp).c_str());
            }
        }
        for (int i = 0; i < top && i < static_cast<int>(sorted.size()); ++i)
            std::printf("%6d  %s\n", sorted[static_cast<size_t>(i)].first,
                        sorted[static_cast<size_t>(i)].second.c_str());
    }

  private:
    struct Sample {
        std::array<void*, depth> frames{};
        int n = 0;
        long long at_ns = 0;
        long long overdue_since_ns = 0;
    };

    static long long now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static void on_signal(int) {
        StallSampler* s = self_;
        if (!s) return;
        const int i = s->count_.fetch_add(1);
        if (i >= capacity) return;
        Sample& out = s->samples_[static_cast<size_t>(i)];
        out.n = backtrace(out.frames.data(), depth);
        out.at_ns = now_ns();
        out.overdue_since_ns = s->last_beat_ns_;
    }
    void watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!paused_ && now_ns() - last_beat_ns_ > overdue_ms_ * 1000000LL)
                pthread_kill(ui_, SIGPROF);
        }
    }
    static std::string name_of(void* pc) {
        Dl_info info{};
        if (!dladdr(pc, &info) || !info.dli_sname) return "?";
        int status = 0;
        char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string out = status == 0 && d ? d : info.dli_sname;
        std::free(d);
        if (out.size() > 90) out = out.substr(0, 90) + "...";
        return out;
    }
    // The innermost few frames, skipping the signal frames, then the event
    // being handled: the frames just inside the outermost event delivery.
    static std::string describe(const Sample& s) {
        std::string out;
        int shown = 0;
        for (int i = 2; i < s.n && shown < 3; ++i) {
            if (!out.empty()) out += " < ";
            out += name_of(s.frames[static_cast<size_t>(i)]);
            ++shown;
        }
        int outer = -1;
        for (int i = s.n - 1; i >= 2; --i) {
            const std::string n = name_of(s.frames[static_cast<size_t>(i)]);
            if (n.find("notify_helper") != std::string::npos ||
                n.find("sendPostedEvents") != std::string::npos ||
                n.find("QTimerInfoList::activateTimers") != std::string::npos) {
                outer = i;
                break;
            }
        }
        if (outer > 2) {
            out += "   ||  ";
            for (int i = outer - 1, k = 0; i >= 2 && k < 4; --i) {
                const std::string n = name_of(s.frames[static_cast<size_t>(i)]);
                if (n == "?") continue;
                out += n + " > ";
                ++k;
            }
        }
        return out;
    }

    static inline StallSampler* self_ = nullptr;
    int overdue_ms_;
    pthread_t ui_{};
    std::atomic<long long> last_beat_ns_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> count_{0};
    std::array<Sample, capacity> samples_{};
    std::thread watcher_;
};
