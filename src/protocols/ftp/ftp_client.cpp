#include "protocols/ftp/ftp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "common/openssl_exit.h"

namespace ftp {

namespace {

// Before libcurl first starts OpenSSL (see openssl_exit.h).
[[maybe_unused]] const bool openssl_kept = keep_openssl_state_at_exit();

// Each client's mutex_ guards that client alone, so the process-wide set-up of libcurl needs its
// own guard against clients connecting on several threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The port in host byte order, ready to compare with opt.port; -1 for other address families.
int sockaddr_port(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return -1;
}

}  // namespace

std::string tls_refusal_text(long verify_result, const std::string& curl_error,
                             const std::string& host) {
    std::string why;
    // libcurl checks the host name itself once the chain is good; the result
    // code then tells nothing, only its words do ("host name" before 8.0).
    if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
        curl_error.find("target host name") != std::string::npos ||
        curl_error.find("target hostname") != std::string::npos) {
        why = "name mismatch (not issued for " + host + ")";
    } else {
        switch (verify_result) {
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                why = "self-signed certificate";
                break;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                why = "unknown issuer";
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                why = "expired";
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                why = "not valid yet";
                break;
            case X509_V_ERR_CERT_REVOKED:
                why = "revoked";
                break;
            default:
                break;
        }
    }
    if (why.empty()) {
        // Any other reason in libcurl's words, without its prefix.
        static const std::string prefix = "SSL certificate problem: ";
        why = curl_error.rfind(prefix, 0) == 0 ? curl_error.substr(prefix.size()) : curl_error;
        if (why.empty()) why = "verification failed";
    }
    return "The server's TLS certificate is not trusted: " + why + ".";
}

struct FtpClient::Impl {
    FtpOptions opt;
    CURL* curl = nullptr;
    // libcurl writes here during a transfer. It is emptied before each one, so that error_text
    // cannot add the details of an earlier failure.
    char errbuf[CURL_ERROR_SIZE] = {};
    bool logged_in = false;
    bool refused_relogin = false;
    // Points to the client's abort_, which quit() sets without holding mutex_; hence atomic.
    std::atomic<bool>* abort = nullptr;

    // Line splitting, within limits, for the listing being received.
    std::optional<ftp_list::LineSplitter> splitter;

    std::string base_url() const {
        std::string h = opt.host;
        if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
        return "ftp://" + h + ":" + std::to_string(opt.port) + "/";
    }

    // Empty components vanish: "/pub//a b" ends in "%2Fpub/a%20b/", and "/" ends in "%2F/". The
    // slash at the end makes libcurl list a directory instead of fetching a file.
    std::string folder_url(const std::string& folder) const {
        // "%2F" makes libcurl send CWD / (the real root, not the login folder),
        // then one CWD per further component.
        std::string url = base_url() + "%2F";
        std::string comp;
        auto flush = [&] {
            if (comp.empty()) return;
            char* e = curl_easy_escape(curl, comp.data(), static_cast<int>(comp.size()));
            url += e;
            url += "/";
            curl_free(e);
            comp.clear();
        };
        for (char c : folder) {
            if (c == '/')
                flush();
            else
                comp += c;
        }
        // In "/pub" no slash follows the last component, so it is still waiting in comp.
        flush();
        if (url.back() != '/') url += "/";
        return url;
    }

    std::string error_text(CURLcode rc) const {
        std::string e = curl_easy_strerror(rc);
        if (errbuf[0] && e != errbuf) e += ": " + std::string(errbuf);
        return e;
    }

    // Returning less than was given stops the transfer: a listing past a limit.
    static size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * nmemb;
        if (!self->splitter) return n;
        return self->splitter->feed(std::string_view(ptr, n)) ? n : 0;
    }

    // A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; this is how
    // quit() on another thread stops a running listing.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        return self->abort->load() ? 1 : 0;
    }

    // After the login only data connections may be opened: a new connection to
    // the control port would be a silent second login.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
        auto* self = static_cast<Impl*>(user);
        // The port tells the two kinds apart: with opt.port 21, a later socket to port 21 is
        // refused, while one to a data port such as 50000 is opened.
        if (self->logged_in && sockaddr_port(&addr->addr) == self->opt.port) {
            self->refused_relogin = true;
            return CURL_SOCKET_BAD;
        }
        return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    }
};

FtpClient::FtpClient(FtpOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    impl_->abort = &abort_;
}

FtpClient::~FtpClient() {
    // Must come before the members go, since the handle holds pointers into Impl.
    quit();
}

void FtpClient::connect() {
    std::lock_guard lock(mutex_);
    global_init();
    Impl& m = *impl_;
    if (m.curl) curl_easy_cleanup(m.curl);
    m.logged_in = false;
    connected_ = false;
    abort_ = false;
    m.curl = curl_easy_init();
    if (!m.curl) throw FtpError("cannot set up the FTP client");
    CURL* c = m.curl;
    const long timeout = m.opt.timeout_s;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m.errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // No data for the whole time-out counts as no answer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(c, CURLOPT_USERNAME, m.opt.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m.opt.password.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &m);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &m);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &m);
    if (m.opt.secure) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m.opt.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m.opt.ca_file.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    }
    // Connect and log in without a transfer; the connection stays open.
    std::string url = m.base_url();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    m.errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string e = m.error_text(rc);
        if (rc == CURLE_PEER_FAILED_VERIFICATION) {
            long verify = X509_V_OK;
            curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
            e = tls_refusal_text(verify, m.errbuf, m.opt.host);
        }
        curl_easy_cleanup(c);
        m.curl = nullptr;
        throw FtpError(e);
    }
    m.logged_in = true;
    connected_ = true;
}

void FtpClient::list(const std::string& folder,
                     const std::function<void(const std::string&)>& on_line) {
    std::lock_guard lock(mutex_);
    Impl& m = *impl_;
    if (!m.curl || !connected_) throw FtpError("not connected");
    std::string url = m.folder_url(folder);
    curl_easy_setopt(m.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m.curl, CURLOPT_NOBODY, 0L);
    m.splitter.emplace(on_line);
    m.refused_relogin = false;
    m.errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(m.curl);
    if (rc == CURLE_OK) m.splitter->finish();
    const ftp_list::Cut cut = m.splitter->cut();
    m.splitter.reset();
    if (cut != ftp_list::Cut::none) {
        // libcurl drops the control connection of a transfer its write
        // callback stopped.
        if (rc != CURLE_OK) connected_ = false;
        throw FtpListingCut(cut);
    }
    if (rc != CURLE_OK) {
        if (m.refused_relogin || rc == CURLE_ABORTED_BY_CALLBACK) {
            // The control connection is gone (or we are closing): it stays gone.
            connected_ = false;
            throw FtpError(m.refused_relogin ? "connection to the server lost" : "closed");
        }
        // A refused folder or listing leaves the control connection usable;
        // anything else (time-out, reset, 421) means it is gone.
        if (rc != CURLE_REMOTE_ACCESS_DENIED && rc != CURLE_REMOTE_FILE_NOT_FOUND &&
            rc != CURLE_FTP_COULDNT_RETR_FILE)
            connected_ = false;
        throw FtpError(m.error_text(rc));
    }
}

std::vector<std::string> FtpClient::list(const std::string& folder) {
    std::vector<std::string> lines;
    list(folder, [&](const std::string& l) { lines.push_back(l); });
    return lines;
}

void FtpClient::quit() {
    // Set before the lock is taken: a running list() holds mutex_ until its transfer ends, and
    // this flag is what ends it early.
    abort_ = true;
    std::lock_guard lock(mutex_);
    connected_ = false;
    if (impl_->curl) {
        // Cleanup sends QUIT on a connection that is still open.
        curl_easy_cleanup(impl_->curl);
        impl_->curl = nullptr;
    }
}

}  // namespace ftp
