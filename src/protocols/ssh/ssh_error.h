#pragma once
#include <stdexcept>
#include <string>

// Failure of an SSH operation. what() is a short text meant for the user
// ("Authentication failed.", "Connection rejected by user.", ...).
class SshError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Failure of an SFTP request; code is the server's status (sftp_get_error):
// 2 no such file, 3 permission denied, 4 failure, 11 file already exists, ...
// 0 when the request never got an answer (link gone).
class SftpError : public SshError {
  public:
    SftpError(const std::string& message, int status, std::string remote_path = {})
        : SshError(message), code(status), path(std::move(remote_path)) {}
    int code;
    std::string path;  // the remote file the status is about, when known
};

// The refusal of an unknown host key by the user, exactly as the session shows it.
inline constexpr const char* SSH_REJECTED_BY_USER = "Connection rejected by user.";
