#pragma once
// A test sshd whose SFTP subsystem lies as a compromised server would:
// OpenSSH's sftp-server behind tests/support/hostile_sftp.py, which adds rows
// of its own to listings and mangles replies.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace testsupport {

// The proxy's configuration and request log, in a folder of their own. The
// proxy reads the configuration each time sshd starts it (each SFTP channel
// opened), so rows that name the server's folders can be set once the
// server runs and before the client connects.
class HostileSftpScript {
  public:
    // An extra row in every listing of folder `in` ("/dir/*": dir and every
    // folder below it; "*": every folder).
    struct Row {
        std::string in;
        std::string name;           // as the server sends it, any bytes
        std::string type = "file";  // "file", "dir" or "link"
        std::string backing{};      // the real path that reads of the row get
        std::string target{};       // what READLINK of a link answers
    };
    // From the after+1st reply to requests of type op ("READ", "OPEN", ...):
    // "wrong-id" (an id no request has), "drop" (no reply) or "duplicate".
    struct Replies {
        std::string op;
        int after = 0;
        std::string mode;
    };
    explicit HostileSftpScript(std::vector<Row> rows = {}, std::optional<Replies> replies = {});
    void set(std::vector<Row> rows, std::optional<Replies> replies = {});
    // The command of sshd's "Subsystem sftp" line.
    std::string subsystem() const;
    // The requests the client sent, a line each: "TYPE id b'path'".
    std::string requests() const;

  private:
    TempDir dir_{"tovarin-hostile-sftp"};
};

class HostileSftp {
  public:
    using Row = HostileSftpScript::Row;
    using Replies = HostileSftpScript::Replies;
    explicit HostileSftp(std::vector<Row> rows, std::optional<Replies> replies = {});

    SshdFixture& server() { return *server_; }
    HostileSftpScript& script() { return script_; }
    std::string requests() const { return script_.requests(); }

  private:
    HostileSftpScript script_;
    std::unique_ptr<SshdFixture> server_;
};

// Every entry below root (links not followed, skip and what is below it left
// out) with its kind and content or target: compare two to see that nothing
// outside the folders a transfer may write was touched.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root,
                                                 const std::filesystem::path& skip = {});

}  // namespace testsupport
