// The terminal buffer under floods a peer can send: line feeds only, CR LF,
// carriage returns, one endless line, mixtures and log lines. For each: the
// append rate in 1 MiB reads (a Telnet read) and 4 KiB reads (an SSH read),
// the buffer's own memory figure and the heap in use after the flood.
// Prints figures; never fails.
//   bench_terminal_buffer [MiB per pattern, default 200] [pattern name part]
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_buffer.h"

namespace {

size_t heap_in_use() {
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // large blocks are mapped on their own
}

uint64_t mix(uint64_t& x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

struct Pattern {
    const char* name;
    std::function<std::string(size_t)> make;  // about n bytes of the pattern
};

std::string repeat(const std::string& unit, size_t n) {
    std::string s;
    s.reserve(n + unit.size());
    while (s.size() < n) s += unit;
    return s;
}

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> p = {
        {"LF only", [](size_t n) { return std::string(n, '\n'); }},
        {"CR LF", [](size_t n) { return repeat("\r\n", n); }},
        {"CR only", [](size_t n) { return std::string(n, '\r'); }},
        {"one endless line (random)",
         [](size_t n) {
             static uint64_t x = 1;
             std::string s(n, ' ');
             for (char& c : s) c = static_cast<char>(33 + mix(++x) % 94);
             return s;
         }},
        {"mixture (mostly empty lines)",
         [](size_t n) {
             static uint64_t x = 7;
             std::string s;
             while (s.size() < n) {
                 const uint64_t r = mix(++x);
                 if (r % 4 < 2)
                     s += std::string(1 + r % 50, '\n');
                 else if (r % 4 == 2)
                     s += "\r\r\n";
                 else
                     s += std::string(1 + (r >> 8) % 20, static_cast<char>('a' + r % 26));
             }
             return s;
         }},
        {"mixture (long runs)",
         [](size_t n) {
             static uint64_t x = 11;
             std::string s;
             while (s.size() < n) {
                 const uint64_t r = mix(++x);
                 if (r % 3 == 0)
                     s += std::string(1 + r % 50, '\n');
                 else if (r % 3 == 1)
                     s += "\r\r\n";
                 else
                     s += std::string(1 + (r >> 8) % 30000, static_cast<char>(33 + r % 94));
             }
             return s;
         }},
        {"80-column log lines",
         [](size_t n) {
             static uint64_t x = 3;
             std::string s;
             while (s.size() < n) {
                 std::string l = "2027-01-02 12:00:00 host" + std::to_string(mix(++x) % 16);
                 while (l.size() < 80) l += " w" + std::to_string(mix(++x) % 5000);
                 l.resize(80);
                 s += l + "\n";
             }
             return s;
         }},
    };
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    std::printf("%zu MiB per pattern into a buffer of %zu lines\n", mib,
                TerminalBuffer::DEFAULT_MAX_LINES);
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Pattern& p : patterns()) {
        if (std::string(p.name).find(only) == std::string::npos) continue;
        // 4 MiB of the pattern, cut into reads and cycled: random text stays
        // random across a block, as from a real peer.
        const std::string pool = p.make(4 << 20);
        for (const size_t chunk : {size_t(1) << 20, size_t(4096)}) {
            std::vector<std::string_view> reads;
            for (size_t at = 0; at < pool.size(); at += chunk)
                reads.push_back(std::string_view(pool).substr(at, chunk));
            const size_t rounds = (mib << 20) / chunk;
            const size_t before = heap_in_use();
            {
                TerminalBuffer b;
                const auto t0 = std::chrono::steady_clock::now();
                for (size_t i = 0; i < rounds; ++i) b.append(reads[i % reads.size()]);
                const double secs =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                const size_t heap = heap_in_use() - before;
                std::printf("%-30s reads of %7zu B: %8.1f MiB/s, memory_bytes %10.1f KiB, heap %10.1f KiB\n",
                            p.name, chunk, static_cast<double>(rounds * chunk) / secs / (1 << 20),
                            b.memory_bytes() / 1024.0, heap / 1024.0);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
