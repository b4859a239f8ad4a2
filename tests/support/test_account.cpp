/*
 * Creates one throwaway login account per process and builds the command lines that run programs
 * where it exists. The first call of test_account() writes replacement account files and an
 * "enter" script into a temporary folder, and later calls return the same record.
 * as_test_account() puts setpriv and env before a command, in_account_namespace() puts unshare and
 * the script before that, and root_prefix() adds sudo when needed. These three only return argv,
 * and the caller runs it. The folder must outlive every such command, because the script mounts
 * files out of it.
 */
#include "support/test_account.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

namespace {

// A file that cannot be opened gives an empty string, not an exception.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The inner block closes the stream before chmod, which sets the exact mode whatever the umask
// left at creation.
void write_text(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    {
        std::ofstream out(p, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("test account: cannot write " + p.string());
    }
    ::chmod(p.c_str(), mode);
}

// Makes one /bin/sh word: inside single quotes only the quote itself is special, so it closes the
// string, adds an escaped quote and opens it again. it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The system's lines of a passwd-like file, minus any of the test account's name.
std::string lines_without(const std::string& text, const std::string& name,
                          std::set<unsigned long>* ids) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        // Without a colon find gives npos, and substr then compares the whole line with the name.
        const auto colon = line.find(':');
        if (line.substr(0, colon) == name) continue;
        // name:x:id:...
        std::istringstream fields(line);
        std::string f;
        // The third field is the id: "daemon:x:1:..." inserts 1. The digit test keeps stoul from
        // throwing on an empty or non-numeric field.
        for (int i = 0; i < 3 && std::getline(fields, f, ':'); ++i)
            if (i == 2 && !f.empty() && f.find_first_not_of("0123456789") == std::string::npos)
                ids->insert(std::stoul(f));
        // A last line without a newline gets one here, so the entry that make_account appends
        // starts on a line of its own.
        out += line + "\n";
    }
    return out;
}

std::string random_password() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string pw;
    while (pw.size() < 24) {
        // get() returns 0 to 255, or -1 on failure. The -1 must be caught first, as it would pass
        // the test below and index before the table.
        const int c = urandom.get();
        if (c < 0) throw std::runtime_error("test account: no /dev/urandom");
        if (c < 248) pw += kChars[c % 62];  // 248 = 4 * 62: no bias
    }
    return pw;
}

std::string password_hash(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // "$6$" selects SHA-512 crypt, 0 the default cost, and the null pointer makes the library draw
    // the random salt bytes itself.
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("test account: crypt_gensalt failed");
    // crypt_data is tens of kilobytes, so it goes on the heap. The hash points into it and is
    // copied into the returned string before it is freed.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    if (!hash || hash[0] == '*') throw std::runtime_error("test account: crypt failed");
    return hash;
}

// Changes the one path, not what lies below it. Without root it goes through sudo, whose error
// output is captured for the exception text.
void chown_ids(const std::filesystem::path& path, uid_t uid, gid_t gid) {
    if (::geteuid() == 0) {
        if (::chown(path.c_str(), uid, gid) != 0)
            throw std::runtime_error("test account: cannot chown " + path.string());
        return;
    }
    std::string out;
    const std::string cmd = "sudo -n chown " + std::to_string(uid) + ":" + std::to_string(gid) +
                            " " + quote(path.string()) + " 2>&1";
    if (run_command(cmd, &out) != 0)
        throw std::runtime_error("test account: " + cmd + " failed (root or sudo -n needed): " + out);
}

TestAccount make_account(const std::filesystem::path& dir) {
    TestAccount a;
    a.user = kTestAccountUser;
    a.password = random_password();
    a.dir = dir;
    a.home = dir / "home";

    std::set<unsigned long> uids, gids;
    const std::string passwd = lines_without(read_text("/etc/passwd"), a.user, &uids);
    const std::string group = lines_without(read_text("/etc/group"), a.user, &gids);
    // Above what adduser hands out and below systemd's container ranges; the
    // same number in every test process, one no account or group uses.
    unsigned long id = 65600;
    // The sets cover the two files, while getpwuid and getgrgid also ask other name services such
    // as LDAP. If 65600 is a user and 65601 a group, both uid and gid become 65602.
    while (uids.count(id) || gids.count(id) || ::getpwuid(static_cast<uid_t>(id)) ||
           ::getgrgid(static_cast<gid_t>(id)))
        ++id;
    a.uid = static_cast<uid_t>(id);
    a.gid = static_cast<gid_t>(id);
    const std::string ids = std::to_string(id);

    ::chmod(dir.c_str(), 0755);  // the account reaches its home through it
    // The x in the password field sends the lookup to the shadow file, written below.
    write_text(dir / "passwd",
               passwd + a.user + ":x:" + ids + ":" + ids + ":Tovarin test account:" +
                   a.home.string() + ":/bin/sh\n",
               0644);
    write_text(dir / "group", group + a.user + ":x:" + ids + ":\n", 0644);
    // The account alone: no hash of the machine's accounts is copied.
    const std::string days = std::to_string(std::time(nullptr) / 86400);
    // The third field is the day of the last password change, counted from the epoch: 1728000000 /
    // 86400 = 20000. A 0 there would demand a new password at login. 99999 days is the maximum
    // age, 7 the warning time.
    write_text(dir / "shadow", a.user + ":" + password_hash(a.password) + ":" + days + ":0:99999:7:::\n",
               0600);
    write_text(dir / "gshadow", a.user + ":!::\n", 0600);
    // Login records that sshd writes go here instead of the system's.
    for (const char* f : {"wtmp", "btmp", "lastlog"}) write_text(dir / f, "", 0644);

    // Run by unshare in the new namespace, as root. /run is a tmpfs there:
    // sshd's privilege separation folder, utmp and sudo's time stamps stay
    // private, and no name-service cache answers with the system's files.
    write_text(dir / "enter",
               "set -e\n"
               "d=" + quote(dir.string()) + "\n"
               "mount --bind \"$d/passwd\" /etc/passwd\n"
               "mount --bind \"$d/group\" /etc/group\n"
               "mount --bind \"$d/shadow\" /etc/shadow\n"
               "if [ -e /etc/gshadow ]; then mount --bind \"$d/gshadow\" /etc/gshadow; fi\n"
               "for f in wtmp btmp lastlog; do\n"
               "  if [ -e /var/log/$f ]; then mount --bind \"$d/$f\" /var/log/$f; fi\n"
               "done\n"
               "mount -t tmpfs -o mode=0755,size=4m tovarin-run /run\n"
               "mkdir -m 0755 /run/sshd\n"
               "exec \"$@\"\n",
               0644);

    // The mode is set before the owner, since a process without root may not chmod a folder it no
    // longer owns.
    std::filesystem::create_directories(a.home);
    ::chmod(a.home.c_str(), 0755);
    chown_ids(a.home, a.uid, a.gid);
    return a;
}

// Owns the folder; removes it when the process that made it exits.
struct AccountHolder {
    // Must stay declared before account, whose initializer writes into this folder.
    TempDir dir{"tovarin-account"};
    TestAccount account = make_account(dir.path());
    pid_t owner = ::getpid();
    // Runs before dir's own destructor, so root has already removed the files that belong to the
    // account.
    ~AccountHolder() {
        if (::getpid() == owner) remove_tree_as_root(dir.path());
    }
};

}  // namespace

// The static is built once, even with several threads calling. If make_account throws, nothing is
// kept and the next call tries again.
const TestAccount& test_account() {
    static AccountHolder holder;
    return holder.account;
}

std::vector<std::string> root_prefix() {
    if (::geteuid() == 0) return {};
    // With -n sudo fails at once instead of waiting for a password.
    return {"sudo", "-n"};
}

// Without root, {"id"} becomes sudo -n unshare --mount --propagation private -- /bin/sh
// <dir>/enter id. Private propagation keeps the script's mounts from reaching the machine's own
// namespace.
std::vector<std::string> in_account_namespace(const std::vector<std::string>& argv) {
    const TestAccount& a = test_account();
    std::vector<std::string> out = root_prefix();
    for (const char* w : {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh"})
        out.push_back(w);
    // The script is an argument of /bin/sh, so it needs no execute bit. It ends in exec "$@", so
    // the command takes over the shell's process and its exit status is the command's.
    out.push_back((a.dir / "enter").string());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> as_test_account(const std::vector<std::string>& argv) {
    const TestAccount& a = test_account();
    // setpriv has to come after the mounts, which need root. --clear-groups drops root's
    // supplementary groups, which a change of uid and gid alone would leave.
    std::vector<std::string> inner = {"setpriv",
                                      "--reuid=" + std::to_string(a.uid),
                                      "--regid=" + std::to_string(a.gid),
                                      "--clear-groups",
                                      "--",
                                      "env",
                                      "HOME=" + a.home.string(),
                                      "USER=" + a.user,
                                      "LOGNAME=" + a.user,
                                      "SHELL=/bin/sh"};
    inner.insert(inner.end(), argv.begin(), argv.end());
    return in_account_namespace(inner);
}

// Each word is quoted, so {"echo", "a b", ""} gives 'echo' 'a b' '' and the empty argument
// survives.
std::string shell_command(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += quote(a);
    }
    return out;
}

void chown_to_test_account(const std::filesystem::path& path) {
    const TestAccount& a = test_account();
    chown_ids(path, a.uid, a.gid);
}

// Best effort: neither step reports a failure, so it can be called from a destructor. As root,
// remove_all does all the work; otherwise it takes what sudo left.
void remove_tree_as_root(const std::filesystem::path& path) {
    std::error_code ec;
    if (::geteuid() != 0) run_command("sudo -n rm -rf -- " + quote(path.string()) + " 2>/dev/null");
    std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
