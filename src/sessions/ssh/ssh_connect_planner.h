#pragma once
// What one SSH session connects with: its record, the saved connections its
// "Connect via" chain names (looked up on the UI thread when the session was
// made, kept for every reconnection), an ~/.ssh/config alias once resolved,
// and the passphrases typed for its keys (memory only). The session and its
// connection workers share it; every call is safe on any thread.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/connection_details.h"
#include "protocols/ssh/ssh_connection.h"

class SshConnectPlanner {
  public:
    SshConnectPlanner(ConnectionDetails details, std::map<std::string, ConnectionDetails> saved_hops,
                      std::filesystem::path home);

    // The options of one attempt, every hop with the same time-out and
    // host-key rule, a passphrase typed before filled in where the record
    // has none. Throws SshError with the text to show. An alias runs
    // `ssh -G` once (a worker's call), later calls reuse its answer.
    SshConnectOptions options(int timeout_s, bool allow_host_key_prompt);

    // (jump label, key path): empty label for the server itself.
    using PassphraseKey = std::pair<std::string, std::string>;
    // Kept once a connection has logged in with them, for its reconnections.
    void remember_passphrases(const std::map<PassphraseKey, std::string>& typed);

  private:
    SshConnectOptions resolve_locked(int timeout_s, bool allow_host_key_prompt);

    std::mutex mutex_;
    const ConnectionDetails details_;
    const std::map<std::string, ConnectionDetails> saved_hops_;
    const std::filesystem::path home_;
    std::optional<SshConnectOptions> alias_options_;
    std::map<PassphraseKey, std::string> passphrases_;
};
