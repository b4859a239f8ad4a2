/*
 * Serves files with known hashes over HTTP on the loopback address and fetches them with curl, so
 * that a test can compare what came through a tunnel with what was sent. The constructor writes
 * the files, hashes them and then starts the server, returning once its port answers. The fetch
 * helpers do not depend on the server object.
 */
#include "support/tunnel_http.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// sha256sum prints 64 hex digits before the file name.
std::string sha256_of(const std::filesystem::path& file) {
    std::string out;
    run_command("sha256sum " + file.string(), &out);
    return out.substr(0, 64);
}

}  // namespace

TunnelHttpServer::TunnelHttpServer(size_t big_bytes) : dir_("tovarin-http") {
    require_program("curl");
    std::ofstream(dir_.path() / "small.txt") << SMALL_TEXT;
    // One seeded stream: one.bin is big.bin's first MiB.
    constexpr size_t ONE = 1 << 20;
    const size_t total = std::max(big_bytes, ONE);
    // The fixed seed gives the same bytes and hashes on every run.
    std::mt19937_64 rng(28);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream one(dir_.path() / "one.bin", std::ios::binary);
    std::ofstream big;
    if (big_bytes) big.open(dir_.path() / "big.bin", std::ios::binary);
    // Each pass makes 131072 * 8 bytes = 1 MiB. With big_bytes at 2.5 MiB the passes write 1, 1
    // and 0.5 MiB, and one.bin gets only the first.
    for (size_t done = 0; done < total; done += block.size() * 8) {
        for (auto& v : block) v = rng();
        const auto* bytes = reinterpret_cast<const char*>(block.data());
        const size_t n = std::min(block.size() * 8, total - done);
        if (done < ONE) one.write(bytes, static_cast<std::streamsize>(std::min(n, ONE - done)));
        if (big_bytes) big.write(bytes, static_cast<std::streamsize>(n));
    }
    // Closing flushes the buffers, without which sha256sum could read a short file.
    one.close();
    big.close();
    one_hash_ = sha256_of(dir_.path() / "one.bin");
    if (big_bytes) big_hash_ = sha256_of(dir_.path() / "big.bin");
    port_ = free_port();
    // The log lies beside the served folder, so it is not among the files served.
    server_ = Process({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                       "--directory", dir_.path().string(), std::to_string(port_)},
                      (dir_.path().parent_path() / ("http-" + std::to_string(port_) + ".log"))
                          .string());
    if (!wait_for_port(port_)) throw std::runtime_error("http.server did not start");
}

std::string http_url(int port, const std::string& file) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + file;
}

std::string curl_fetch(const std::string& args, int max_time_s) {
    std::string out;
    run_command("curl -sS --max-time " + std::to_string(max_time_s) + " " + args, &out);
    return out;
}

std::string curl_sha256(const std::string& args, int max_time_s) {
    std::string out;
    // When curl fetches nothing, this is the digest of empty input, not an empty string.
    run_command("curl -sS --max-time " + std::to_string(max_time_s) + " " + args + " | sha256sum",
                &out);
    return out.substr(0, 64);
}

}  // namespace testsupport
