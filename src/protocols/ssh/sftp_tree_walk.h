#pragma once
// The walks of trees between a server and this machine: the bounded copy of
// a remote folder into a fresh local one (the recycle bin's remote
// deletions), the removal on the server of exactly what was copied, and the
// copy of a local folder to the server (the bin's restores). The server's listings are hostile: a
// folder may hold itself under any name, names may be no local names, so the
// walk keeps an explicit stack, counts its entries and depth, and never
// follows a link.
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class SftpChannel;

namespace sftp_tree {

// Real trees are seldom over 30 levels deep, and local paths stop at
// PATH_MAX (4096 bytes) long before 256 levels of ordinary names; half a
// million entries is a large home folder, hours of SFTP round trips.
struct Limits {
    std::size_t depth = 256;
    std::size_t entries = 500000;
};

// A walk went past one of its Limits; what() says which, for the user.
struct LimitReached : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a copy took, so that the removal takes exactly that and nothing the
// copy does not hold.
struct Copied {
    std::vector<std::pair<std::string, bool>> paths;  // remote path, is a folder; parents first
    std::set<std::string> kept;                       // folders that hold something not copied
    std::vector<std::string> skipped;                 // messages, one per refused entry
};

// A remote link becomes a local link with the same target, never followed.
void copy_link(SftpChannel& sftp, const std::string& remote, const std::filesystem::path& local);

// Copies the remote folder into local, which must not exist yet. Entries
// whose names cannot be local names, or that would land outside local (a
// name listed twice, behind a link made from the first), are skipped and
// reported; links are copied as links. Throws LimitReached past the limits,
// or the channel's or the file system's error.
Copied download(SftpChannel& sftp, const std::string& remote, const std::filesystem::path& local,
                const Limits& limits);

// Removes on the server what download copied, contents before their folders;
// folders that hold something not copied stay. Gathers the paths that could
// not be removed in left and the first failure's text in first_error.
void remove_copied(SftpChannel& sftp, const Copied& copied, std::vector<std::string>& left,
                   std::string& first_error);

// Copies the local folder to remote, which must not exist yet (a restore
// never merges), with an explicit stack; local links become remote links
// with the same target. A subfolder that exists already on the server is
// filled as it is.
void upload(SftpChannel& sftp, const std::filesystem::path& local, const std::string& remote);

}  // namespace sftp_tree
