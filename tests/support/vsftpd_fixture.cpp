/*
 * Runs a real vsftpd for FTP tests, and a socat relay that can be stopped to imitate a silent
 * server. The fixture writes its folders, certificates and configuration first, then starts the
 * server through in_account_namespace() and waits for its port. Tests read what happened from the
 * server's log file. Killing takes extra work, because the sessions have process groups of their
 * own and may belong to root.
 */
#include "support/vsftpd_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

void run_or_throw(const std::string& cmd) {
    std::string out;
    if (run_command(cmd + " 2>&1", &out) != 0)
        throw std::runtime_error("fixture command failed: " + cmd + "\n" + out);
}

// Processes started by pid, at any depth: vsftpd runs each session in a
// session of its own, outside the server's process group.
std::vector<pid_t> descendants(pid_t root) {
    // One pass over /proc records each process with its parent, and the tree is worked out from
    // that list afterwards.
    std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        // A process may end between the listing and the read, and is then skipped.
        if (!std::getline(f, line)) continue;
        // The name in parentheses may itself hold spaces or parentheses, so the last one counts:
        // "42 (a) b) S 7 ..." leaves "S 7 ...", which gives parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent) links.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> out{root};
    // out grows while it is walked, so the loop goes by index. With links (11,10) and (12,11),
    // root 10 finds 11, and 11 then finds 12.
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, parent] : links)
            if (parent == out[i]) out.push_back(pid);
    // The first entry is root itself, which the caller handles separately.
    out.erase(out.begin());
    return out;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

}  // namespace

VsftpdFixture::VsftpdFixture(bool tls, int idle_timeout_s) {
    // Looked up before anything is created. unshare and mount are needed by the namespace the
    // server starts in.
    const std::string vsftpd = require_program("vsftpd");
    require_program("unshare");
    require_program("mount");

    const auto& d = dir_.path();
    // The server changes to the test user, who must reach the served folder.
    ::chmod(d.c_str(), 0755);
    std::filesystem::create_directories(d / "empty");
    // The account does not own this folder and 0755 gives it no write access: vsftpd refuses a
    // chroot whose root the user can write to.
    std::filesystem::create_directories(root());
    ::chmod((d / "empty").c_str(), 0755);
    ::chmod(root().c_str(), 0755);

    std::string ssl = "ssl_enable=NO\n";
    if (tls) {
        const std::string openssl = require_program("openssl");
        const std::string q = "'" + d.string() + "'";
        // Makes the self-signed CA. The next two commands make the server's key and request, and
        // sign that request with the CA's key.
        run_or_throw(openssl +
                     " req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Tovarin Test CA'" +
                     " -addext basicConstraints=critical,CA:TRUE" +
                     " -addext keyUsage=critical,keyCertSign,cRLSign" + " -keyout " + q +
                     "/ca.key -out " + q + "/ca.pem");
        run_or_throw(openssl + " req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q +
                     "/server.key -out " + q + "/server.csr");
        // Clients match the address against subjectAltName, where an IP needs an IP entry; the
        // common name alone is not enough for current TLS libraries.
        write_file(d / "server.ext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        run_or_throw(openssl + " x509 -req -days 2 -in " + q + "/server.csr -CA " + q +
                     "/ca.pem -CAkey " + q + "/ca.key -CAcreateserial -extfile " + q +
                     "/server.ext -out " + q + "/server.pem");
        ca_file_ = (d / "ca.pem").string();
        // require_ssl_reuse makes the server refuse a data connection that does not resume the TLS
        // session of the control connection.
        ssl =
            "ssl_enable=YES\n"
            "rsa_cert_file=" +
            (d / "server.pem").string() +
            "\n"
            "rsa_private_key_file=" +
            (d / "server.key").string() +
            "\n"
            "require_ssl_reuse=YES\n"
            "force_local_data_ssl=YES\n"
            "force_local_logins_ssl=YES\n"
            "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n";
    }

    port_ = free_port();
    const int pasv = free_port();
    std::ostringstream conf;
    // background=NO keeps vsftpd in the process that was started, so its pid stays valid for
    // kill(). log_ftp_protocol works only with xferlog_std_format=NO. The passive range spans 21
    // ports: 40000 gives 40000 to 40020.
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
         << "listen_port=" << port_ << "\n"
         << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
         << "chroot_local_user=YES\nlocal_root=" << root().string() << "\n"
         << "secure_chroot_dir=" << (d / "empty").string() << "\n"
         << "pam_service_name=vsftpd\nseccomp_sandbox=NO\nuserlist_enable=NO\n"
         << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv + 20 << "\n"
         << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
         << "vsftpd_log_file=" << (d / "vsftpd.log").string() << "\n"
         << "idle_session_timeout=" << idle_timeout_s << "\ndata_connection_timeout=60\n"
         << ssl;
    write_file(d / "vsftpd.conf", conf.str());
    ::chmod((d / "vsftpd.conf").c_str(), 0600);
    // Made here, so that a runner without root can read what the server logs.
    write_file(d / "vsftpd.log", "");
    // vsftpd runs as root and rejects a configuration file that another user owns. The chmod comes
    // earlier because the file cannot be changed without root after this.
    if (::geteuid() != 0) run_or_throw("sudo -n chown 0:0 '" + (d / "vsftpd.conf").string() + "'");

    // It logs in the test account, which exists only in that namespace.
    std::vector<std::string> argv = in_account_namespace({vsftpd, (d / "vsftpd.conf").string()});
    // The server's output goes to a file, so that a failed start can be explained below.
    server_ = Process(argv, (d / "server.out").string());
    if (!wait_for_port(port_)) {
        std::string why;
        run_command("cat '" + (d / "server.out").string() + "'", &why);
        throw std::runtime_error("vsftpd did not start: " + why);
    }
}

std::string VsftpdFixture::log() const {
    std::ifstream f(dir_.path() / "vsftpd.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int VsftpdFixture::login_count() const {
    const std::string text = log();
    int n = 0;
    // Each successful login logs "OK LOGIN"; a refused one logs "FAIL LOGIN", which does not
    // match.
    for (size_t at = text.find("OK LOGIN"); at != std::string::npos;
         at = text.find("OK LOGIN", at + 1))
        ++n;
    return n;
}

void VsftpdFixture::kill() {
    // The sessions are looked up while the server still lives: once it dies they get another
    // parent and can no longer be traced from its pid. Without root each needs sudo, as a plain
    // signal to a process of another user is refused.
    if (server_.pid() > 0)
        for (pid_t p : descendants(server_.pid())) {
            if (::geteuid() == 0)
                ::kill(p, SIGKILL);
            else
                run_command("sudo -n kill -9 " + std::to_string(p) + " 2>/dev/null");
        }
    server_.signal(SIGKILL);
    server_.stop();
}

// Runs before the members are destroyed, so the server is gone before its folder is removed.
VsftpdFixture::~VsftpdFixture() {
    kill();
}

FreezableRelay::FreezableRelay(int target_port, const std::string& bind_address)
    : address_(bind_address) {
    const std::string socat = require_program("socat");
    port_ = free_port();
    // fork gives every client a child with its own connection to the target, while the parent goes
    // on listening.
    relay_ = Process(
        {socat, "TCP-LISTEN:" + std::to_string(port_) + ",bind=" + bind_address + ",reuseaddr,fork",
         "TCP:127.0.0.1:" + std::to_string(target_port)});
    // Up once it accepts on its address.
    bool up = false;
    // Up to 250 tries with 20 ms between them, about 5 seconds plus the time ss takes.
    for (int i = 0; i < 250 && !up; ++i) {
        std::string out;
        up = run_command("ss -Htln 'sport = :" + std::to_string(port_) + "' 2>/dev/null", &out) ==
                 0 &&
             out.find(bind_address + ":" + std::to_string(port_)) != std::string::npos;
        if (!up) ::usleep(20000);
    }
    if (!up) throw std::runtime_error("socat relay did not start");
}

// socat's connection children stay in its process group, so one signal to
// the group reaches every relayed connection.
void FreezableRelay::freeze() {
    // The kernel still completes new connections to the stopped listener, so a client can connect
    // and then hears nothing.
    relay_.signal(SIGSTOP);
}
void FreezableRelay::thaw() {
    // Data that the kernel buffered meanwhile is relayed now, on connections that are still open.
    relay_.signal(SIGCONT);
}

}  // namespace testsupport
