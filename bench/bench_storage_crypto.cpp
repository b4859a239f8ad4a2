// Figures for the envelope and the encrypted stores: throughput of encrypt and
// decrypt, and the time of a whole save and load of typical stores.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/session_state_manager.h"
#include "bench_clock.h"

namespace fs = std::filesystem;

// Each operation is repeated for at least half a second and its mean time is printed. The same
// CryptoManager serves the bare envelope first, then the saved connections, then the session
// state, all under one scratch folder. Each load is timed after its save, so it reads what the
// last save left. The session records are copied out of the connection store, which therefore has
// to be filled first.
template <class F>
double seconds_per_call(F&& f, double min_seconds = 0.5) {
    int n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The body runs before the first check, so n is at least 1 and the division below holds even
    // for a call longer than min_seconds.
    do {
        f();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    // The clock readings are part of the mean: 250 calls in 0.5 s give 0.002 s per call.
    return elapsed / n;
}

int main() {
    // mkdtemp writes the final name over the X characters, so it needs this string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path home = tmpl;
    {
        // The inner scope ends the managers before their folder is removed.
        CryptoManager crypto(home);
        std::printf("%-34s %12s %12s\n", "envelope", "encrypt", "decrypt");
        for (size_t size : {size_t{64}, size_t{1024}, size_t{64} << 10, size_t{16} << 20}) {
            const std::string plain(size, 'p');
            std::string env;
            // env keeps the last envelope, which is the input of the decrypt loop.
            const double enc = seconds_per_call([&] { env = crypto.encrypt(plain); });
            const double dec = seconds_per_call([&] { (void)crypto.decrypt(env); });
            // Small sizes are shown as time per call, larger ones as decimal megabytes per second:
            // 65536 bytes in 100 us print as 655.4 MB/s.
            if (size < 4096)
                std::printf("%-34s %9.2f us %9.2f us\n", (std::to_string(size) + " B").c_str(),
                            enc * 1e6, dec * 1e6);
            else
                std::printf("%-34s %7.1f MB/s %7.1f MB/s\n",
                            (std::to_string(size >> 10) + " KiB").c_str(), size / enc / 1e6,
                            size / dec / 1e6);
        }

        CredentialsManager creds(crypto, home);
        SavedConnections store;
        for (int g = 0; g < 10; ++g) {
            auto& list = store["Group " + std::to_string(g)];
            for (int i = 0; i < 50; ++i)
                list.push_back({{"label", "server " + std::to_string(i)},
                                {"protocol", "SSH"},
                                {"host", "10.0." + std::to_string(g) + "." + std::to_string(i)},
                                {"user", "admin"},
                                {"port", 22},
                                {"method", "password"},
                                {"pass", "correct horse battery staple"}});
        }
        const double save = seconds_per_call([&] { creds.save_credentials(store); });
        const double load = seconds_per_call([&] { (void)creds.load_credentials(); });
        std::printf("%-34s %9.2f ms %9.2f ms  (%ju bytes)\n", "saved connections, 500 entries",
                    save * 1e3, load * 1e3,
                    static_cast<uintmax_t>(fs::file_size(creds.data_path())));

        SessionStateManager state(crypto, home);
        // The copy needs at least 20 entries in the group; the loop above put in 50.
        std::vector<ConnectionDetails> records(store["Group 0"].begin(),
                                               store["Group 0"].begin() + 20);
        const double ssave = seconds_per_call([&] { state.save_sessions(records); });
        const double sload = seconds_per_call([&] { (void)state.load_sessions(); });
        std::printf("%-34s %9.2f ms %9.2f ms  (save, load)\n", "session state, 20 records",
                    ssave * 1e3, sload * 1e3);
    }
    fs::remove_all(home);
    return 0;
}
