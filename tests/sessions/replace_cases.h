#pragma once
// Existing remote files that a save or an upload replaces, and what a
// careful editor leaves of each: a rename only where that keeps the file's
// owner, group, mode and links; otherwise the file itself is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ssh_browser_text.h"
#include "support/sshd_fixture.h"

namespace replace_cases {

struct Case {
    const char* name;
    std::string folder;  // below the server's user folder; "" for itself
    std::string file;
    unsigned mode;
    bool root_owner = false;   // root's, in the user's group (which may write it)
    bool hard_link = false;    // a second name: file + ".link"
    bool root_folder = false;  // the folder is root's: the user may add no file there
    bool in_place = false;     // what a careful editor does with it
};

inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"the user's own file", "", "notes.txt", 0640},
        {"an executable script keeps its mode", "", "run.sh", 0755},
        {"a writable file in a root-owned folder", "etc-app", "app.conf", 0644, false, false, true,
         true},
        {"a root:group 664 file stays root's", "", "shared.txt", 0664, true, false, false, true},
        {"a hard link sees the new text", "", "linked.txt", 0644, false, true, false, true},
    };
    return all;
}

inline std::filesystem::path path_of(const testsupport::SshdFixture& sshd, const Case& c) {
    const auto dir = c.folder.empty() ? sshd.user_dir() : sshd.user_dir() / c.folder;
    return dir / c.file;
}

inline std::string server_text(const testsupport::SshdFixture& sshd,
                               const std::filesystem::path& p) {
    std::string out;
    EXPECT_EQ(sshd.run_as_user("cat " + ssh_browser::shell_quote(p.string()), &out), 0) << p;
    return out;
}

struct Before {
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Makes the case's file with old_text (the user's, then root's where the case says).
inline Before set_up(const testsupport::SshdFixture& sshd, const Case& c,
                     const std::string& old_text) {
    const auto p = path_of(sshd, c);
    const std::string q = ssh_browser::shell_quote(p.string());
    std::string cmd = "mkdir -p " + ssh_browser::shell_quote(p.parent_path().string()) +
                      " && printf %s " + ssh_browser::shell_quote(old_text) + " > " + q;
    if (c.hard_link) cmd += " && ln " + q + " " + ssh_browser::shell_quote(p.string() + ".link");
    EXPECT_EQ(sshd.run_as_user(cmd), 0) << cmd;
    struct stat user_dir {};
    EXPECT_EQ(::stat(sshd.user_dir().c_str(), &user_dir), 0);
    if (c.root_owner) {
        EXPECT_EQ(::chown(p.c_str(), 0, user_dir.st_gid), 0);
    }
    EXPECT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.root_folder) {
        EXPECT_EQ(::chown(p.parent_path().c_str(), 0, 0), 0);
    }
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return Before{st.st_ino, st.st_uid, st.st_gid};
}

// The file on the server holds new_text and is what it was.
inline void expect_kept(const testsupport::SshdFixture& sshd, const Case& c, const Before& before,
                        const std::string& new_text) {
    const auto p = path_of(sshd, c);
    EXPECT_EQ(server_text(sshd, p), new_text);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "the mode stays";
    EXPECT_EQ(st.st_uid, before.uid) << "the owner stays";
    EXPECT_EQ(st.st_gid, before.gid) << "the group stays";
    EXPECT_EQ(st.st_nlink, c.hard_link ? 2u : 1u);
    if (c.hard_link) {
        EXPECT_EQ(server_text(sshd, p.string() + ".link"), new_text);
    }
    if (c.in_place)
        EXPECT_EQ(st.st_ino, before.inode) << "written into the file itself";
    else
        EXPECT_NE(st.st_ino, before.inode) << "replaced whole by a rename";
    // No temporary file stays beside it.
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
        const std::string n = e.path().filename().string();
        EXPECT_EQ(n.find(".tovarin"), std::string::npos) << n;
    }
}

// Gives a root-owned folder back to the user, so the fixture can clean up.
inline void tear_down(const testsupport::SshdFixture& sshd, const Case& c) {
    if (!c.root_folder) return;
    struct stat user_dir {};
    if (::stat(sshd.user_dir().c_str(), &user_dir) == 0)
        (void)::chown(path_of(sshd, c).parent_path().c_str(), user_dir.st_uid, user_dir.st_gid);
}

}  // namespace replace_cases
