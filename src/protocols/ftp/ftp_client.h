#pragma once
// FTP, and explicit FTPS (AUTH TLS before the login, PBSZ 0 and PROT P after
// it), over libcurl. It logs in once and lists later on the same control
// connection; it never logs in again behind the user's back, so a dropped
// connection shows as a failed listing. Safe for one thread listing while
// another closes: close() aborts a running listing first.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ftp_list_line.h"

namespace ftp {

class FtpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A listing that a limit (ftp_list::Limits) cut short; what() is the note
// for the user. The lines before the cut were handed over.
class FtpListingCut : public FtpError {
  public:
    explicit FtpListingCut(ftp_list::Cut c) : FtpError(ftp_list::cut_text(c)), cut(c) {}
    ftp_list::Cut cut;
};

// What the user reads when the server's certificate is refused: the
// verification result (an X509_V_ code, as CURLINFO_SSL_VERIFYRESULT gives
// it) in short words. curl_error is libcurl's error buffer: it alone tells a
// refused host name, and gives the words for the rarer reasons.
std::string tls_refusal_text(long verify_result, const std::string& curl_error,
                             const std::string& host);

struct FtpOptions {
    std::string host;
    int port = 21;
    std::string user = "anonymous";
    std::string password;
    bool secure = true;  // explicit TLS, certificate and host name checked
    int timeout_s = 10;
    // Trusted certificates in place of the system's; only tests set it.
    std::string ca_file;
};

class FtpClient {
  public:
    explicit FtpClient(FtpOptions options);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Connects and logs in; throws FtpError with the reason (a refused
    // certificate in tls_refusal_text's words).
    void connect();
    // Makes folder (absolute, "/" for the root) the working folder and runs LIST
    // there, handing over each complete line (without its line end) as it
    // arrives. Throws FtpError when the folder change or the listing fails, and
    // FtpListingCut when the listing passed a limit; lines handed over before
    // either stay handed over.
    void list(const std::string& folder, const std::function<void(const std::string&)>& on_line);
    // Convenience: all lines at once.
    std::vector<std::string> list(const std::string& folder);
    // Ends the connection politely (QUIT); failures are ignored. Harmless when
    // repeated. May wait for the server up to the time-out.
    void quit();
    bool is_connected() const { return connected_.load(); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
    std::atomic<bool> abort_{false};
    std::atomic<bool> connected_{false};
};

}  // namespace ftp
