// The FTP client against vsftpd: explicit TLS with the test CA, refusal of a
// server the system does not trust (and of other certificates, in short
// words), plain FTP, one login for many listings;
// and against hostile servers (tests/support/hostile_peer.py): listings past
// the limits, a greeting that never ends.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "protocols/ftp/ftp_client.h"
#include "support/hostile_peer_fixture.h"
#include "support/process.h"
#include "support/vsftpd_fixture.h"

using namespace std::chrono_literals;
using ftp::FtpClient;
using ftp::FtpError;
using ftp::FtpOptions;
using testsupport::VsftpdFixture;

namespace {

// Options that log in as they stand; tests then spoil one field to provoke one failure. The CA
// file is set even when secure is false, so a test can switch secure without touching it.
FtpOptions options_for(const VsftpdFixture& server, bool secure) {
    FtpOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.user = VsftpdFixture::USER;
    o.password = VsftpdFixture::password();
    o.secure = secure;
    o.ca_file = server.ca_file();
    return o;
}

// Only the tail is compared, since mode, owner, size and date come before the name. Callers put a
// blank before the name, so " docs" does not match an entry called "mydocs".
bool has_line_ending_with(const std::vector<std::string>& lines, const std::string& tail) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        // The size test must come first: for a line shorter than tail the subtraction would wrap
        // around, and compare would throw std::out_of_range.
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
}

void add_files(const VsftpdFixture& server) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // listing is asked for.
    std::ofstream(server.root() / "notes.txt") << "hello";
    std::filesystem::create_directories(server.root() / "docs");
}

TEST(FtpClient, FtpsWithTheTestCaLogsInOnceAndListsOverTls) {
    VsftpdFixture server(true);
    add_files(server);
    FtpClient c(options_for(server, true));
    c.connect();
    EXPECT_TRUE(c.is_connected());
    // The second round shows that a finished listing leaves the connection usable; the login count
    // below would rise if the client logged in again for it.
    for (int round = 0; round < 2; ++round) {
        auto lines = c.list("/");
        EXPECT_TRUE(has_line_ending_with(lines, " notes.txt")) << "round " << round;
        EXPECT_TRUE(has_line_ending_with(lines, " docs")) << "round " << round;
    }
    EXPECT_EQ(server.login_count(), 1) << "the listings reuse the logged-in connection";

    // TLS before the user name travels, private data channel after the login.
    const std::string log = server.log();
    const auto auth = log.find("\"AUTH TLS\"");
    const auto user = log.find(std::string("\"USER ") + VsftpdFixture::USER + "\"");
    const auto pbsz = log.find("\"PBSZ 0\"");
    const auto prot = log.find("\"PROT P\"");
    // These checks must stop the test: npos is the largest size_t, so a missing "PROT P" would
    // still satisfy the EXPECT_LT that follows.
    ASSERT_NE(auth, std::string::npos) << log;
    ASSERT_NE(user, std::string::npos) << log;
    ASSERT_NE(pbsz, std::string::npos) << log;
    ASSERT_NE(prot, std::string::npos) << log;
    EXPECT_LT(auth, user);
    EXPECT_LT(user, pbsz);
    EXPECT_LT(pbsz, prot);
    EXPECT_EQ(log.find(VsftpdFixture::password()), std::string::npos) << "password not logged";
    c.quit();
    EXPECT_FALSE(c.is_connected());
    // A second quit on a closed client must do no harm; an exception here would fail the test.
    c.quit();
}

TEST(FtpClient, FtpsServerUnknownToTheSystemIsRefusedBeforeTheLogin) {
    VsftpdFixture server(true);
    auto o = options_for(server, true);
    o.ca_file.clear();  // the system's trusted certificates alone
    FtpClient c(o);
    try {
        c.connect();
        // FAIL returns from the test by itself and throws nothing in the default setup, so the
        // catch below sees the client's own error only.
        FAIL() << "a certificate from the test CA was accepted";
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(), "The server's TLS certificate is not trusted: unknown issuer.");
    }
    EXPECT_FALSE(c.is_connected());
    // The bare word is searched, without the quotes used in the test above, so a USER command with
    // another name would be found as well.
    EXPECT_EQ(server.log().find("USER"), std::string::npos) << "no user name was sent";
}

TEST(FtpClient, FtpsHostNameMustMatchTheCertificate) {
    VsftpdFixture server(true);
    // The same server reached under a loopback address its certificate does not name.
    testsupport::FreezableRelay other_name(server.port(), "127.0.0.2");
    // The CA file stays set, so the issuer is trusted and the name is all that is left to refuse.
    auto o = options_for(server, true);
    o.host = other_name.address();
    o.port = other_name.port();
    FtpClient c(o);
    try {
        c.connect();
        FAIL() << "a certificate for another name was accepted";
    } catch (const FtpError& e) {
        EXPECT_STREQ(e.what(),
                     "The server's TLS certificate is not trusted: name mismatch (not issued for "
                     "127.0.0.2).");
    }
    // The relay leads to a real server that would accept this user, so a count of zero shows that
    // the refusal came before the login.
    EXPECT_EQ(server.login_count(), 0);
}

// Certificates of the test's own, shown by a TLS peer (hostile_peer.py
// ftps-cert): each refusal reads in short words.
class CertificateFiles {
  public:
    // The order matters: the CA must exist before it can sign, and leaf.ext before the x509 runs
    // that read it. The commands go through run because gtest's fatal assertions work only in
    // functions returning void, not in a constructor.
    CertificateFiles() {
        // A CA, then leaves for 127.0.0.1: one it signed, one that expired
        // (-days -1: it ended a day before it began), one self-signed.
        run("req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " -keyout ca.key -out ca.pem");
        // The requests below carry a subject only, so the address the client checks has to come
        // from this file at signing.
        std::ofstream(dir_.path() / "leaf.ext")
            << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
        for (const char* days : {"2", "-1"}) {
            // Compared as std::string, since == on the two char pointers would compare addresses.
            // "2" gives signed.pem, "-1" gives expired.pem.
            const std::string name = std::string(days) == "2" ? "signed" : "expired";
            run("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + name + ".key -out " +
                name + ".csr");
            run("x509 -req -days " + std::string(days) + " -in " + name +
                ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile leaf.ext -out " + name +
                ".pem");
        }
        run("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem");
        // The signed leaf with its CA behind it: a chain that ends in a self-signed root.
        std::ofstream(path("chain.pem")) << read("signed.pem") << read("ca.pem");
        // The test builds both file names from one word, so the chain needs a key under its own
        // name; it is the leaf's key, as the leaf stands first in chain.pem.
        std::filesystem::copy_file(path("signed.key"), path("chain.key"));
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  private:
    // Runs openssl inside the temporary directory, which lets args use bare file names. A shell
    // splits args, so a subject with blanks needs its own quotes. The output is discarded; a
    // failure shows the command instead.
    void run(const std::string& args) {
        const std::string cmd =
            "cd '" + dir_.path().string() + "' && " + openssl_ + " " + args + " >/dev/null 2>&1";
        ASSERT_EQ(testsupport::run_command(cmd), 0) << cmd;
    }
    // Returns the whole file, or an empty string when it cannot be opened.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Both members are initialised before the constructor body, which needs them from its first
    // run call on.
    testsupport::TempDir dir_{"tovarin-certs"};
    std::string openssl_ = testsupport::require_program("openssl");
};

TEST(FtpClient, RefusedCertificateSaysWhatFailedInShortWords) {
    CertificateFiles certs;
    struct Case {
        const char* shown;  // the certificate the server shows
        bool ca_given;      // the CA as the trusted one
        const char* words;
    };
    // "self" is its own issuer, and "chain" ends in a root that nobody trusts, so both read as
    // self-signed. "signed" comes without its CA, so the issuer is unknown. "expired" gets the CA
    // as trusted, which leaves the date as the reason to refuse.
    const Case cases[] = {
        {"self", false, "self-signed certificate"},
        {"chain", false, "self-signed certificate"},
        {"signed", false, "unknown issuer"},
        {"expired", true, "expired"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shown);
        testsupport::HostilePeerFixture peer({"ftps-cert", "--cert",
                                              certs.path(std::string(k.shown) + ".pem"), "--key",
                                              certs.path(std::string(k.shown) + ".key")});
        FtpOptions o;
        o.host = "127.0.0.1";
        o.port = peer.port();
        o.secure = true;
        o.timeout_s = 5;
        if (k.ca_given) o.ca_file = certs.path("ca.pem");
        FtpClient c(o);
        try {
            c.connect();
            // Unlike FAIL this does not leave the test, so the other certificates still get their
            // turn.
            ADD_FAILURE() << "the certificate was accepted";
        } catch (const FtpError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("The server's TLS certificate is not trusted: ") + k.words + ".");
        }
        EXPECT_FALSE(c.is_connected());
        // Checks the refusal from the peer's side too. The peer logs in its own time, hence a wait
        // and not a single look.
        EXPECT_TRUE(peer.wait_for_log("handshake-failed")) << peer.log();
    }
}

// Reasons the peer above cannot show: read from the result code, or from
// libcurl's words when there are none here.
TEST(TlsRefusalText, RareReasonsAndLibcurlsOwnWords) {
    struct Case {
        long verify;
        std::string curl_error;
        std::string words;
    };
    // A code with a known meaning decides even without text. For an unspecified code libcurl's
    // text is read, and its two phrasings of a wrong name give the same words. Other text is
    // shown, less the "SSL certificate problem: " prefix where it has one; with neither code nor
    // text the words are "verification failed".
    const Case cases[] = {
        {X509_V_ERR_CERT_NOT_YET_VALID, "SSL certificate problem: certificate is not yet valid",
         "not valid yet"},
        {X509_V_ERR_CERT_REVOKED, "", "revoked"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE,
         "SSL certificate problem: certificate signature failure", "certificate signature failure"},
        {X509_V_ERR_UNSPECIFIED,
         "SSL: certificate subject name 'a' does not match target host name 'h'",
         "name mismatch (not issued for h)"},
        {X509_V_ERR_UNSPECIFIED,
         "SSL: no alternative certificate subject name matches target hostname 'h'",
         "name mismatch (not issued for h)"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "", "name mismatch (not issued for h)"},
        {X509_V_OK, "OCSP response has wrong status", "OCSP response has wrong status"},
        {X509_V_ERR_UNSPECIFIED, "", "verification failed"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ftp::tls_refusal_text(k.verify, k.curl_error, "h"),
                  "The server's TLS certificate is not trusted: " + k.words + ".")
            << k.verify;
}

TEST(FtpClient, ServerThatNeverGreetsTimesOut) {
    VsftpdFixture server(false);
    testsupport::FreezableRelay relay(server.port());
    // Frozen before connect, so the server's greeting cannot get through and the one-second limit
    // has to end the attempt.
    relay.freeze();
    auto o = options_for(server, false);
    o.port = relay.port();
    o.timeout_s = 1;
    FtpClient c(o);
    try {
        c.connect();
        ADD_FAILURE() << "connected to a server that said nothing";
    } catch (const FtpError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
    relay.thaw();
}

TEST(FtpClient, PlainFtpListsTheRoot) {
    VsftpdFixture server(false);
    add_files(server);
    FtpClient c(options_for(server, false));
    c.connect();
    EXPECT_TRUE(has_line_ending_with(c.list("/"), " notes.txt"));
    // With secure off the client must not even try TLS.
    EXPECT_EQ(server.log().find("AUTH TLS"), std::string::npos);
}

TEST(FtpClient, LoginFailuresCarryTheReason) {
    VsftpdFixture server(true);
    struct Case {
        const char* name;
        // Spoils one field of options that would otherwise log in, so the reason found belongs to
        // that change.
        std::function<void(FtpOptions&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong password", [](FtpOptions& o) { o.password = "wrong"; }, "Login denied"},
        {"plain login on a TLS-only server", [](FtpOptions& o) { o.secure = false; },
         "Login denied"},
        {"nobody listening", [](FtpOptions& o) { o.port = testsupport::free_port(); },
         "Couldn't connect"},
    };
    for (const auto& k : cases) {
        // Built anew for each case; otherwise the wrong password of the first would carry over
        // into the next ones.
        auto o = options_for(server, true);
        k.change(o);
        FtpClient c(o);
        try {
            c.connect();
            ADD_FAILURE() << k.name << ": connected";
        } catch (const FtpError& e) {
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos)
                << k.name << ": " << e.what();
        }
        EXPECT_FALSE(c.is_connected()) << k.name;
    }
}

TEST(FtpClient, DroppedConnectionStaysDroppedWithoutASecondLogin) {
    VsftpdFixture server(false, 1);  // drops sessions silent for 1 s
    FtpClient c(options_for(server, false));
    c.connect();
    // Longer than the server's 1 s of allowed silence, so the session is gone before the listing
    // starts.
    std::this_thread::sleep_for(1800ms);
    EXPECT_THROW(c.list("/"), FtpError);
    EXPECT_FALSE(c.is_connected());
    // The first failure marks the client as disconnected, and this call must fail as well instead
    // of logging in again; the count of one login confirms it.
    EXPECT_THROW(c.list("/"), FtpError);
    EXPECT_EQ(server.login_count(), 1);
}

TEST(FtpClient, CloseFromAnotherThreadEndsAListingThatHangs) {
    VsftpdFixture server(false);
    testsupport::FreezableRelay relay(server.port());
    auto o = options_for(server, false);
    o.port = relay.port();
    o.timeout_s = 3;
    auto c = std::make_shared<FtpClient>(o);
    c->connect();
    // Frozen after the login, so the listing is what hangs and not connect.
    relay.freeze();
    std::atomic<bool> failed{false};
    // The error is caught inside the thread, because an exception that leaves a thread function
    // ends the whole program. The lambda refers to locals of the test, so the thread must be
    // joined before they go.
    std::thread lister([&] {
        try {
            c->list("/");
        } catch (const FtpError&) {
            failed = true;
        }
    });
    // Gives the lister time to get into list, so that quit meets a listing under way.
    std::this_thread::sleep_for(200ms);
    c->quit();
    // Joined before the relay thaws, so the listing cannot have ended because traffic came back.
    lister.join();
    relay.thaw();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(c->is_connected());
}

// --- hostile servers ---

FtpOptions options_for(const testsupport::HostilePeerFixture& peer, int timeout_s = 10) {
    // No password or CA file is set: the peer lets this user in without one, and the connection is
    // plain.
    FtpOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.user = "anyone";
    o.secure = false;
    o.timeout_s = timeout_s;
    return o;
}

struct HostileListingCase {
    // Becomes part of the test's name, so it must be unique and hold letters and digits only.
    const char* name;
    std::vector<std::string> peer_args;
    // none means that the listing ends by itself; lines is then its full length.
    ftp_list::Cut cut;
    size_t lines;  // handed over before the cut
};

class FtpHostileListing : public ::testing::TestWithParam<HostileListingCase> {};

// Runs one listing against a peer of its own and checks the kind of cut, the lines delivered
// before it, the memory used and the state of the connection afterwards. FtpListingCut is caught
// by its own type, so another error fails the test.
TEST_P(FtpHostileListing, StopsAtTheLimitWithItsNoteAndBoundedMemory) {
    const HostileListingCase& c = GetParam();
    std::vector<std::string> args{"ftp-list"};
    args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
    testsupport::HostilePeerFixture peer(args);
    FtpClient client(options_for(peer));
    client.connect();
    // Taken after the login, so that the growth measured below is that of the listing.
    const size_t rss0 = testsupport::resident_bytes();
    size_t lines = 0;
    std::string first;
    std::optional<ftp_list::Cut> cut;
    try {
        // Keeps the first line and a count only; storing the lines here would add the test's own
        // memory to the measurement.
        client.list("/", [&](const std::string& l) {
            if (lines++ == 0) first = l;
        });
    } catch (const ftp::FtpListingCut& e) {
        cut = e.cut;
        EXPECT_EQ(e.what(), ftp_list::cut_text(e.cut));
    }
    EXPECT_EQ(cut.value_or(ftp_list::Cut::none), c.cut);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(first, "drwxr-xr-x 2 owner group 4096 Jan 01 12:00 docs");
    EXPECT_LT(testsupport::resident_bytes(), rss0 + 64 * 1024 * 1024);
    if (c.cut == ftp_list::Cut::none) {
        EXPECT_TRUE(client.is_connected());
        EXPECT_EQ(client.list("/").size(), c.lines) << "the connection serves the next listing";
    } else {
        // The transfer was stopped, and with it the control connection.
        if (c.cut == ftp_list::Cut::long_line) {
            // The endless line gives the peer no end of its own to reach, so the data connection
            // closes because the client stops reading.
            EXPECT_TRUE(peer.wait_for_log("data-closed")) << peer.log();
        }
        EXPECT_TRUE(peer.wait_for_log("control-closed")) << peer.log();
        EXPECT_FALSE(client.is_connected());
        // A cut listing costs the connection, and the client does not log in again by itself; a
        // caller has to connect anew.
        EXPECT_THROW(client.list("/"), FtpError);
    }
    client.quit();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpHostileListing,
    ::testing::Values(
        HostileListingCase{
            "WithinTheLimits", {"--listing", "lines", "--count", "10"}, ftp_list::Cut::none, 12},
        HostileListingCase{
            "LineThatNeverEnds", {"--listing", "endless-line"}, ftp_list::Cut::long_line, 2},
        HostileListingCase{"MoreEntriesThanAllowed",
                           {"--listing", "lines", "--count", "100000"},
                           ftp_list::Cut::too_many_lines,
                           100'000},
        // Lines of 15 KB: the byte limit comes before the entry limit.
        HostileListingCase{"MoreBytesThanAllowed",
                           {"--listing", "lines", "--count", "2500", "--name-bytes", "15000"},
                           ftp_list::Cut::too_many_bytes,
                           2 + (ftp_list::Limits{}.max_bytes - 99) / 15043}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FtpClient, GreetingThatNeverEndsFailsWithinTheTimeOut) {
    testsupport::HostilePeerFixture peer({"ftp-list", "--greeting", "endless"});
    FtpClient client(options_for(peer, 2));
    // Taken before connect, since here the greeting is what could fill the memory.
    const size_t rss0 = testsupport::resident_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        client.connect();
        ADD_FAILURE() << "logged in past a greeting that never ends";
    } catch (const FtpError& e) {
        // The wording is printed and not checked; the test asks only for an FtpError.
        std::printf("greeting that never ends: %s\n", e.what());
    }
    // Far above the 2 s given to the client: the check is that connect ends at all, not how
    // exactly it keeps its time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_FALSE(client.is_connected());
    EXPECT_LT(testsupport::resident_bytes(), rss0 + 64 * 1024 * 1024);
    EXPECT_TRUE(peer.wait_for_log("client-closed")) << peer.log();
}

}  // namespace
