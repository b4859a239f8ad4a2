/*
 * Copies folder trees between an SFTP server and the local disk, and deletes from the server what
 * an earlier copy took. Both copies keep the folders still to visit on a stack of their own, so
 * deep nesting costs heap memory and not call stack. download notes each entry it copied in a
 * Copied, parents before contents, and marks the folders where it had to skip something.
 * remove_copied works from that record alone, backwards, and does not list the server again.
 */
#include "protocols/ssh/sftp_tree_walk.h"

#include "core/remote_name.h"
#include "protocols/ssh/sftp_channel.h"

namespace fs = std::filesystem;

namespace sftp_tree {
namespace {

// Trailing slashes go first, so "/a/b//" gives "/a". A path directly under the root, such as "/a",
// gives "/", and a bare name gives ".".
std::string parent_posix(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string posix_join(const std::string& base, const std::string& name) {
    return !base.empty() && base.back() == '/' ? base + name : base + "/" + name;
}

// symlink_status looks at the name itself and not at a link's target, so a dangling link also
// counts as present.
bool stands(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Counts the entries of one walk and refuses a walk past the bounds.
struct Budget {
    Limits limits;
    std::size_t entries = 0;
    void entry() {
        // Counts before comparing: with a limit of 3 the third entry passes and the fourth throws.
        // Entries that are skipped later count as well.
        if (++entries > limits.entries)
            throw LimitReached("The folder holds more than " + std::to_string(limits.entries) +
                               " entries; stopped before copying more.");
    }
    void depth(std::size_t depth, const std::string& remote) const {
        if (depth > limits.depth)
            throw LimitReached("The folder is more than " + std::to_string(limits.depth) +
                               " levels deep; stopped at " + remote_name::shown(remote));
    }
};

// Marks folder and its parents up to top as holding something not copied.
void keep(Copied& out, const std::string& top, std::string folder) {
    for (;;) {
        // A folder already in the set had its parents marked by the call that put it there, so the
        // climb can stop. For top "/srv/a" and folder "/srv/a/b/c" the first call marks c, b and
        // a.
        if (!out.kept.insert(folder).second || folder == top) return;
        folder = parent_posix(folder);
        if (folder.size() < top.size()) return;
    }
}

// The local path of a listed name inside folder, or empty when the name may
// not become one there.
fs::path local_of(const fs::path& root, const fs::path& folder, const std::string& name) {
    try {
        fs::path l = remote_name::join_inside(folder, name);
        // The stands test also refuses two different names that the local file system treats as
        // one; without it the second would overwrite the first, and removal would then delete both
        // on the server.
        if (!remote_name::resolves_inside(root, l) || stands(l)) return {};
        return l;
    } catch (const remote_name::OutsideFolder&) {
    } catch (const remote_name::UnsafeName&) {
    }
    return {};
}

}  // namespace

void copy_link(SftpChannel& sftp, const std::string& remote, const fs::path& local) {
    fs::create_symlink(fs::path(sftp.readlink(remote)), local);
}

Copied download(SftpChannel& sftp, const std::string& remote, const fs::path& local,
                const Limits& limits) {
    // Reaches the caller only when the whole walk succeeds: after a throw there is no record, and
    // so nothing to remove by.
    Copied out;
    Budget budget{limits};
    fs::create_directory(local);
    out.paths.emplace_back(remote, true);
    struct Folder {
        std::string remote;
        fs::path local;
        std::size_t depth;
    };
    std::vector<Folder> todo{{remote, local, 0}};
    while (!todo.empty()) {
        // Taken off the stack before its subfolders are pushed, since push_back may move the
        // vector's elements.
        const Folder f = std::move(todo.back());
        todo.pop_back();
        for (const SftpAttributes& a : sftp.list_dir(f.remote)) {
            budget.entry();
            const fs::path l = local_of(local, f.local, a.name);
            if (l.empty()) {
                out.skipped.push_back(remote_name::skipped_message(a.name));
                keep(out, remote, f.remote);
                continue;
            }
            const std::string r = posix_join(f.remote, a.name);
            // Links are tested before folders, so a link never gets onto the stack.
            if (a.is_link()) {
                copy_link(sftp, r, l);
            } else if (a.is_dir()) {
                // The top folder has depth 0, its subfolders 1. The check comes before
                // create_directory, so a folder that is too deep leaves nothing behind locally.
                budget.depth(f.depth + 1, r);
                fs::create_directory(l);
                todo.push_back({r, l, f.depth + 1});
            } else {
                sftp.download(r, l);
            }
            out.paths.emplace_back(r, a.is_dir());
        }
    }
    return out;
}

void remove_copied(SftpChannel& sftp, const Copied& copied, std::vector<std::string>& left,
                   std::string& first_error) {
    for (auto it = copied.paths.rbegin(); it != copied.paths.rend(); ++it) {
        const auto& [r, is_folder] = *it;
        // A folder kept on purpose is not a failure and does not appear in left.
        if (is_folder && copied.kept.count(r)) continue;
        try {
            if (is_folder)
                sftp.rmdir(r);
            else
                sftp.remove(r);
        } catch (const std::exception& e) {
            // The loop goes on after a failure. A file that stays makes the rmdir of its parents
            // fail too, so the first text is the one nearest the cause.
            if (first_error.empty()) first_error = e.what();
            left.push_back(r);
        }
    }
}

void upload(SftpChannel& sftp, const fs::path& local, const std::string& remote) {
    // Unlike the mkdir of subfolders below, an error here is passed on and ends the upload before
    // anything is copied.
    sftp.mkdir(remote);
    std::vector<std::pair<fs::path, std::string>> todo{{local, remote}};
    while (!todo.empty()) {
        const auto [l, r] = std::move(todo.back());
        todo.pop_back();
        for (const fs::directory_entry& e : fs::directory_iterator(l)) {
            const std::string child = posix_join(r, e.path().filename().string());
            // Must come before is_directory, which follows links: a link to a parent folder would
            // otherwise be walked without end.
            if (e.is_symlink()) {
                sftp.symlink(fs::read_symlink(e.path()).string(), child);
            } else if (e.is_directory()) {
                try {
                    sftp.mkdir(child);
                } catch (const std::exception&) {
                }
                todo.emplace_back(e.path(), child);
            } else {
                sftp.upload(e.path(), child);
            }
        }
    }
}

}  // namespace sftp_tree
