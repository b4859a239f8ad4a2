#pragma once
// The far end of the tunnel tests: python3 -m http.server on 127.0.0.1 over
// small.txt ("tunnel works\n"), one.bin (1 MiB of seeded random bytes) and,
// when asked, big.bin (its first MiB is one.bin); and curl to fetch through
// a forward. Stopped by process id with the object.
#include <cstddef>
#include <string>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

class TunnelHttpServer {
  public:
    static constexpr const char* SMALL_TEXT = "tunnel works\n";

    // big_bytes: the size of big.bin; 0 makes none. Throws when the server
    // does not start, and fails the test when curl is missing.
    explicit TunnelHttpServer(size_t big_bytes = 0);
    int port() const { return port_; }
    const std::string& one_hash() const { return one_hash_; }
    const std::string& big_hash() const { return big_hash_; }

  private:
    TempDir dir_;
    int port_ = 0;
    std::string one_hash_;
    std::string big_hash_;
    Process server_;
};

// "http://127.0.0.1:{port}/{file}".
std::string http_url(int port, const std::string& file);
// What curl prints for these arguments (errors on stderr), within max_time_s.
std::string curl_fetch(const std::string& args, int max_time_s = 20);
// The sha256 (hex) of what curl fetches.
std::string curl_sha256(const std::string& args, int max_time_s = 60);

}  // namespace testsupport
