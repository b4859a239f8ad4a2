#pragma once
// A test sshd whose SFTP subsystem lies as a compromised server would:
// OpenSSH's sftp-server behind tests/support/hostile_sftp.py, which adds rows
// of its own to listings and mangles replies.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace testsupport {

// The proxy's configuration on its own, for rigs that start their sshd
// themselves: subsystem() is the sftp subsystem command to give it.
class HostileSftpConfig;

class HostileSftp {
  public:
    // An extra row in every listing of folder `in` ("*": every folder).
    struct Row {
        std::string in;
        std::string name;            // as the server sends it, any bytes
        std::string type = "file";   // "file", "dir" or "link"
        std::string backing;         // the real path that reads of the row get
        std::string target;          // what READLINK of a link answers
    };
    // From the after+1st reply to requests of type op ("READ", "OPEN", ...):
    // "wrong-id" (an id no request has), "drop" (no reply) or "duplicate".
    struct Replies {
        std::string op;
        int after = 0;
        std::string mode;
    };
    explicit HostileSftp(std::vector<Row> rows, std::optional<Replies> replies = {});
    ~HostileSftp();

    SshdFixture& server() { return *server_; }
    // The requests the client sent, a line each: "TYPE id b'path'".
    std::string requests() const;

  private:
    std::unique_ptr<HostileSftpConfig> config_;
    std::unique_ptr<SshdFixture> server_;
};

class HostileSftpConfig {
  public:
    HostileSftpConfig(const std::vector<HostileSftp::Row>& rows,
                      const std::optional<HostileSftp::Replies>& replies);
    const std::string& subsystem() const { return subsystem_; }
    std::string requests() const;

  private:
    TempDir dir_{"tovarin-hostile-sftp"};
    std::string subsystem_;
};

}  // namespace testsupport
