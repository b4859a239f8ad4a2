/*
 * Moves deleted local and remote items into a bin folder and can bring them back, delete them
 * again or remove them for good. A deletion reserves a name, moves the data, then publishes an
 * entry in metadata_ and pushes its name on the undo stack; a restore claims the entry, moves the
 * data back and erases the entry. mutex_ guards the entries, both stacks and the name sets, but is
 * released while files are moved or the network is used, so reserved_names_ and busy_ keep other
 * threads off an item meanwhile. Entries are shared pointers to constant items, so one looked up
 * under the lock stays valid after it is erased. Changes to the entries are written as one whole
 * JSON document through file_.
 */
#include "recycle_bin/recycle_bin_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>

#include "common/paths.h"
#include "common/timing.h"
#include "core/remote_name.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_error.h"
#include "protocols/ssh/sftp_tree_walk.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Works byte by byte. The unsigned char parameter matters because std::tolower is undefined for
// negative values, which bytes of UTF-8 text can be as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". The root "/" gives an empty string.
std::string last_component_posix(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and a bare "name" gives ".".
std::string parent_posix(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string last_component(const std::string& path, bool is_remote) {
    if (is_remote) return last_component_posix(path);
    fs::path p = fs::path(path);
    // A path ending in a separator has an empty filename; its parent_path is the same path without
    // the separator, so "/a/b/" still yields "b".
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// standing. A status that cannot be read counts as not standing.
bool stands(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Turns the error code into an exception that names the path. Links inside the tree are removed,
// not followed, and a path that is already missing is no error.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) throw std::runtime_error(ec.message() + ": " + p.string());
}

// Moves a local file or folder; across file systems a copy then a removal of
// the source. Returns the text of a failed source removal (the copy is then
// complete at to and part of the source may still stand), empty on success.
// Throws when nothing was moved; to is then gone again.
std::string move_local(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    // Only a move between file systems goes on to the copy below; any other rename error means the
    // source is untouched and is thrown at once.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("Could not move", from, to, ec);
    try {
        // The status is taken without following links, so a link to a folder is copied as a link
        // and not as the folder's contents.
        const fs::file_status st = fs::symlink_status(from);
        if (fs::is_directory(st))
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        else
            fs::copy(from, to, fs::copy_options::copy_symlinks);
    } catch (...) {
        // A separate error code keeps a failed cleanup from replacing the copy error, which is the
        // one rethrown.
        std::error_code ignore;
        fs::remove_all(to, ignore);
        throw;
    }
    // The source goes only after the copy is complete. An error here is returned, not thrown,
    // because the caller must then keep the copy.
    fs::remove_all(from, ec);
    return ec ? ec.message() : std::string();
}

// Creates the missing parent folders of remote path through SFTP.
void make_remote_parents(SftpChannel& sftp, const std::string& path) {
    const std::string parent = parent_posix(path);
    // Ends the recursion: the root and the current folder are taken as present. For "/a/b/c.txt"
    // the calls check "/a/b", then "/a", and create them in the opposite order on the way back.
    if (parent == "/" || parent == "." || parent.empty()) return;
    if (sftp.is_dir(parent)) return;
    make_remote_parents(sftp, parent);
    try {
        sftp.mkdir(parent);
    } catch (const std::exception&) {
        // A failed mkdir is accepted if the folder stands now, for instance because another client
        // created it after the check above.
        if (!sftp.is_dir(parent)) throw;
    }
}

// Follows the Linux link to the running executable. An empty path means the folder is unknown,
// which default_bin_path treats as having no program folder.
fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path();
}

}  // namespace

json BinItem::to_json() const {
    // An entry that from_json could not fully understand is written back exactly as read, so
    // saving the other entries does not lose its contents.
    if (!complete) return raw;
    json j;
    j["bin_name"] = bin_name;
    j["original_path"] = original_path;
    j["deleted_at"] = deleted_at;
    j["is_remote"] = is_remote;
    if (session_id) j["session_id"] = *session_id;
    j["item_type"] = item_type;
    // The server's identity is written only when it is known; entries without a host are matched
    // by session id alone in channel_for.
    if (is_remote && !host.empty()) {
        j["host"] = host;
        j["port"] = port;
        j["user"] = user;
    }
    return j;
}

// Reads what it can and does not reject an entry over a missing or wrongly typed field: the field
// keeps its default and complete turns false, which makes to_json write raw instead of the fields.
BinItem BinItem::from_json(const std::string& action_id, const json& j) {
    BinItem it;
    it.raw = j;
    it.complete = false;
    if (!j.is_object()) {
        // Even a value that is no object gets a name, its key in the metadata, so it can still be
        // listed and deleted.
        it.bin_name = action_id;
        return it;
    }
    bool ok = true;
    auto str = [&](const char* key, std::string& out, bool required) {
        auto f = j.find(key);
        if (f == j.end() || !f->is_string()) {
            if (required) ok = false;
            return;
        }
        out = f->get<std::string>();
    };
    str("bin_name", it.bin_name, true);
    str("original_path", it.original_path, true);
    if (auto f = j.find("deleted_at"); f != j.end() && f->is_number())
        it.deleted_at = f->get<double>();
    else
        ok = false;
    if (auto f = j.find("is_remote"); f != j.end() && f->is_boolean())
        it.is_remote = f->get<bool>();
    else
        ok = false;
    // A missing session id is fine, but one that is present and not an integer, null included,
    // marks the entry as incomplete.
    if (auto f = j.find("session_id"); f != j.end() && f->is_number_integer())
        it.session_id = f->get<int>();
    else if (f != j.end())
        ok = false;
    if (auto f = j.find("item_type"); f != j.end()) {
        if (f->is_string())
            it.item_type = f->get<std::string>();
        else
            ok = false;
    }
    str("host", it.host, false);
    str("user", it.user, false);
    if (auto f = j.find("port"); f != j.end() && f->is_number_integer()) it.port = f->get<int>();
    if (it.bin_name.empty()) it.bin_name = action_id;
    // Unknown keys are kept by writing the entry back as it was read.
    bool only_known = true;
    for (auto& [k, v] : j.items()) {
        // This set has to match the keys to_json writes. A new key added there but not here would
        // make each entry that carries it count as incomplete.
        static const std::set<std::string> known = {"bin_name", "original_path", "deleted_at",
                                                    "is_remote", "session_id",  "item_type",
                                                    "host",      "port",        "user"};
        if (!known.count(k)) only_known = false;
    }
    it.complete = ok && only_known;
    return it;
}

fs::path RecycleBinManager::default_bin_path(const fs::path& program_dir, const fs::path& home) {
    // Creating entries in a folder takes both write and search permission, so both are asked for.
    // An empty program_dir goes straight to the home folder.
    if (!program_dir.empty() && ::access(program_dir.c_str(), W_OK | X_OK) == 0) {
        const fs::path p = program_dir / FOLDER_NAME;
        std::error_code ec;
        // An existing bin there that this user cannot write is no use either.
        if (!fs::exists(p, ec) || ::access(p.c_str(), W_OK | X_OK) == 0) return p;
    }
    return home / FOLDER_NAME;
}

// TOVARIN_RECYCLE_BIN_IN_HOME (non-empty) keeps the bin in the home folder
// even beside a writable program: test runs, each with its own HOME, use it.
RecycleBinManager::RecycleBinManager(const CryptoManager& crypto)
    : RecycleBinManager(crypto, default_bin_path(std::getenv("TOVARIN_RECYCLE_BIN_IN_HOME") &&
                                                         *std::getenv("TOVARIN_RECYCLE_BIN_IN_HOME")
                                                     ? fs::path()
                                                     : program_dir(),
                                                 home_dir())) {}

// metadata_path_ is built from bin_path_ and file_ from metadata_path_, so the class must declare
// them in that order: members are initialised in order of declaration, not in the order of this
// list.
RecycleBinManager::RecycleBinManager(const CryptoManager& crypto, fs::path bin_path)
    : crypto_(crypto),
      bin_path_(std::move(bin_path)),
      metadata_path_(bin_path_ / METADATA_NAME),
      file_(crypto, metadata_path_, EncryptedJsonFile::OBJECT) {
    std::error_code ec;
    fs::create_directories(bin_path_, ec);
    if (ec || !fs::is_directory(bin_path_)) {
        // The object stays usable for listing, but add refuses each deletion and quotes this
        // reason.
        usable_ = false;
        unusable_reason_ = ec ? ec.message() : "not a folder";
        std::cout << "Warning: Could not create the recycle bin folder " << bin_path_.string()
                  << ": " << unusable_reason_ << std::endl;
        return;
    }
    const EncryptedJsonFile::Loaded loaded = file_.load();
    if (loaded.state == EncryptedJsonFile::State::Unreadable) {
        std::cout << "Warning: Could not load recycle bin metadata. It might be corrupt."
                  << std::endl;
        return;
    }
    if (loaded.state == EncryptedJsonFile::State::Value)
        for (auto& [k, v] : loaded.value.items())
            metadata_[k] = std::make_shared<const BinItem>(BinItem::from_json(k, v));
}

// Entries must be lower case, since is_safe_local_path compares them with lower-cased text.
std::vector<std::string> RecycleBinManager::protected_paths() {
    std::vector<std::string> out;
#ifdef _WIN32
    const char* windir = std::getenv("WINDIR");
    out.push_back(lower(windir && *windir ? windir : "C:\\Windows"));
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
        if (const char* v = std::getenv(name); v && *v) out.push_back(lower(v));
#else
    for (const char* p : {"/etc", "/bin", "/sbin", "/usr", "/var", "/boot"}) out.push_back(p);
#endif
    return out;
}

bool RecycleBinManager::is_safe_local_path(const fs::path& path) {
    std::error_code ec;
    // A relative path would not match the absolute prefixes, so it is first resolved against the
    // current folder. "/home/../etc/x" then becomes "/etc/x" and is refused.
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    // "..", "." and doubled separators go on the text alone; links stay unread.
    const std::string text = lower(abs.lexically_normal().string());
    for (const std::string& p : protected_paths())
        if (text.compare(0, p.size(), p) == 0) return false;
    return true;
}

// Picks a name and holds it in reserved_names_ until add publishes the entry or gives up. With now
// at 1700000000.9, "a.txt" becomes "1700000000_a.txt", and a second one in that second
// "1700000000-2_a.txt". The caller must erase the reservation on each way out.
std::string RecycleBinManager::reserve_bin_name(const std::string& base_name, double now) {
    const std::string secs = std::to_string(static_cast<long long>(std::floor(now)));
    std::lock_guard lock(mutex_);
    for (int k = 1;; ++k) {
        // Two deletions of one name in the same second: the later one gets a counter.
        const std::string name =
            k == 1 ? secs + "_" + base_name : secs + "-" + std::to_string(k) + "_" + base_name;
        // All three places are needed: an entry may have lost its file, a reserved name may not be
        // on disk yet, and a file may lie in the bin without an entry.
        if (metadata_.count(name) || reserved_names_.count(name) || stands(bin_path_ / name))
            continue;
        reserved_names_.insert(name);
        return name;
    }
}

BinAddResult RecycleBinManager::add_to_bin(const std::string& item_path,
                                           const std::string& item_type, bool is_remote,
                                           std::optional<int> session_id,
                                           std::shared_ptr<SftpChannel> sftp_client,
                                           const SftpProgress& callback) {
    // A new deletion by the user empties the redo stack; redo_last calls add with false so that
    // the remaining redo steps survive.
    return add(item_path, item_type, is_remote, session_id, std::move(sftp_client), callback,
               true);
}

// The result has three forms. Only action_id means the item was moved whole, only error means the
// deletion failed, and both together mean the item is in the bin while part of it remains at the
// source.
BinAddResult RecycleBinManager::add(const std::string& item_path, const std::string& item_type,
                                    bool is_remote, std::optional<int> session_id,
                                    std::shared_ptr<SftpChannel> sftp, const SftpProgress& callback,
                                    bool clear_redo) {
    BinAddResult r;
    if (!usable_) {
        r.error = "The recycle bin folder could not be created (" + bin_path_.string() +
                  ": " + unusable_reason_ + ").";
        return r;
    }
    if (!is_remote && !is_safe_local_path(item_path)) {
        r.error = "Operation on protected system path is not allowed.";
        return r;
    }
    if (is_remote && !sftp) {
        r.error = "SFTP client is required for remote items.";
        return r;
    }
    if (is_remote) {
        // The bin entry is named after the last component as it stands: a
        // path ending in "/", "." or ".." names some other folder.
        const std::string raw = item_path.substr(item_path.rfind('/') + 1);
        if (!remote_name::is_safe(raw)) {
            r.error = remote_name::skipped_message(raw);
            return r;
        }
    }
    const std::string base = last_component(item_path, is_remote);
    const double started = now_seconds();
    // The empty case comes from a path such as "/", which has no last component. From here on,
    // each way out must give the reservation back.
    const std::string name = reserve_bin_name(base.empty() ? "item" : base, started);
    const fs::path target = bin_path_ / name;
    if (!remote_name::lies_inside(bin_path_, target)) {
        std::lock_guard lock(mutex_);
        reserved_names_.erase(name);
        r.error = "The item's name cannot be a name in the recycle bin.";
        return r;
    }
    std::string half_done;  // what stayed at the source of a deletion that went part-way
    try {
        if (!is_remote) {
            if (!stands(item_path))
                throw std::runtime_error("No such file or folder: " + item_path);
            const std::string err = move_local(item_path, target);
            if (!err.empty())
                half_done = "The item was copied into the recycle bin, but part of it is still at " +
                            item_path + ": " + err;
        } else if (sftp->lstat(item_path).is_link()) {
            // A link is data: it goes into the bin as a link, whatever its row said.
            sftp_tree::copy_link(*sftp, item_path, target);
            // The original is removed only once its copy is in the bin; if the copy throws, the
            // server still has the link.
            sftp->remove(item_path);
        } else if (item_type == "Folder") {
            // The download goes to a working folder inside the bin, so the final rename stays on
            // one file system and an unfinished tree never stands under the entry's name.
            const fs::path tmp = bin_path_ / (".partial-" + name);
            sftp_tree::Copied copied;
            try {
                fs::create_directory(tmp);
                copied = sftp_tree::download(*sftp, item_path, tmp / base, walk_limits_);
                fs::rename(tmp / base, target);
                remove_tree(tmp);
            } catch (...) {
                std::error_code ignore;
                fs::remove_all(tmp, ignore);
                throw;
            }
            std::vector<std::string> left;
            std::string first_error;
            // Removal is driven by the record of what was downloaded, so skipped items stay on the
            // server. Failures are collected in left and do not throw, because the bin's copy must
            // then be kept.
            sftp_tree::remove_copied(*sftp, copied, left, first_error);
            std::string text;
            // At most ten names are listed: 13 skipped items give ten lines and "... and 3 more."
            for (std::size_t i = 0; i < copied.skipped.size() && i < 10; ++i)
                text += copied.skipped[i] + "\n";
            if (copied.skipped.size() > 10)
                text += "... and " + std::to_string(copied.skipped.size() - 10) + " more.\n";
            if (!copied.skipped.empty())
                text += "The rest was moved into the recycle bin; what was skipped and the "
                        "folders that hold it are still on the server.";
            if (!left.empty()) {
                std::string list;
                for (std::size_t i = 0; i < left.size() && i < 10; ++i)
                    list += (i ? ", " : "") + remote_name::shown(left[i]);
                if (left.size() > 10) list += ", ...";
                text += std::string(text.empty() ? "" : "\n") +
                        "The folder was copied into the recycle bin, but part of it is still "
                        "on the server (" + list + "): " + first_error;
            }
            // Stays empty when nothing was skipped or left behind, which marks the move as whole
            // for the steps below.
            half_done = text;
        } else {
            sftp->download(item_path, target, callback);
            sftp->remove(item_path);
        }
        auto item = std::make_shared<BinItem>();
        item->bin_name = name;
        item->original_path = item_path;
        // Taken after the move, so retention counts from the end of a long download, while the
        // name carries the time it started.
        item->deleted_at = now_seconds();
        item->is_remote = is_remote;
        item->session_id = session_id;
        item->item_type = item_type;
        // Session ids alone may not lead back to the same server later, so host, port and user are
        // kept for channel_for to compare.
        if (is_remote && sftp->connection()) {
            item->host = sftp->connection()->host();
            item->port = sftp->connection()->port();
            item->user = sftp->connection()->user();
        }
        // The reservation ends and the entry appears under one lock, so no other thread can find
        // the name free in between.
        std::lock_guard lock(mutex_);
        reserved_names_.erase(name);
        metadata_[name] = item;
        save_locked();
        if (half_done.empty()) {
            undo_stack_.push_back(name);
            if (clear_redo) redo_stack_.clear();
        } else {
            // Kept and listed, but not offered to undo: part of it still stands.
            r.error = half_done;
        }
        r.action_id = name;
        return r;
    } catch (const std::exception& e) {
        // If a file was downloaded but could not be removed from the server, the original still
        // stands and the copy is dropped. With half_done set, part of the source may be gone, so
        // the copy has to stay.
        if (half_done.empty() && stands(target)) {
            std::error_code ignore;
            fs::remove_all(target, ignore);
        }
        std::lock_guard lock(mutex_);
        reserved_names_.erase(name);
        r.error = e.what();
        return r;
    }
}

// Prefers the session the item was deleted through, then takes any session with the same host,
// port and user. An item deleted in session 3 can thus be restored through session 5 on the same
// server. Returns null when none fits.
std::shared_ptr<SftpChannel> RecycleBinManager::channel_for(const BinItem& item,
                                                            const BinSessions& sessions_map) {
    auto same_server = [&](const std::shared_ptr<SftpChannel>& ch) {
        if (!ch) return false;
        if (item.host.empty()) return true;  // older entry: only its session id is known
        const auto& c = ch->connection();
        return c && c->host() == item.host && c->port() == item.port && c->user() == item.user;
    };
    if (item.session_id) {
        auto it = sessions_map.find(*item.session_id);
        // The id is not enough when the host is known: the same number may now belong to a session
        // on another server.
        if (it != sessions_map.end() && same_server(it->second)) return it->second;
    }
    // Without a host, same_server accepts any channel, so searching the other sessions could pick
    // the wrong server.
    if (item.host.empty()) return nullptr;
    for (const auto& [id, ch] : sessions_map)
        if (same_server(ch)) return ch;
    return nullptr;
}

// Returns false when the name is already claimed. A successful claim must be followed by release,
// or the item stays blocked for restoring and deleting.
bool RecycleBinManager::claim(const std::string& action_id) {
    std::lock_guard lock(mutex_);
    return busy_.insert(action_id).second;
}

void RecycleBinManager::release(const std::string& action_id) {
    std::lock_guard lock(mutex_);
    busy_.erase(action_id);
}

static std::string session_text(const BinItem& item) {
    return item.session_id ? std::to_string(*item.session_id) : std::string("None");
}

// Does the move for both restore_last and restore_item and leaves the undo and redo stacks to
// them. The entry is erased only after the data is back, so a failed restore keeps it listed.
RecycleBinManager::Outcome RecycleBinManager::restore_logic(const BinItemPtr& item,
                                                            const BinSessions& sessions_map) {
    if (!claim(item->bin_name))
        return {false, "Failed to restore: the item is being handled by another operation."};
    // Gives the claim back on every return. It must be declared before the lock near the end:
    // locals are destroyed in reverse order, so mutex_ is free again when release locks it. The
    // other way round would deadlock.
    struct Release {
        RecycleBinManager* m;
        std::string id;
        ~Release() { m->release(id); }
    } release_guard{this, item->bin_name};
    const fs::path source = bin_path_ / item->bin_name;
    const std::string& dest = item->original_path;
    try {
        // Entries are plain names in the bin folder; anything else is not ours to move.
        if (!remote_name::is_safe(item->bin_name) || !remote_name::lies_inside(bin_path_, source))
            throw std::runtime_error("The entry's name is not a name in the recycle bin.");
        if (!stands(source)) throw std::runtime_error("The item is missing from the recycle bin.");
        if (!item->is_remote) {
            // Checked first because a rename on POSIX silently replaces an existing file.
            if (stands(dest))
                throw std::runtime_error("Something already stands at " + dest +
                                         "; the item stays in the recycle bin.");
            // The original folder may have been deleted since. A bare file name has an empty
            // parent, and there is nothing to create then.
            const fs::path parent = fs::path(dest).parent_path();
            if (!parent.empty()) fs::create_directories(parent);
            // A returned text means the restored item is complete and only the bin's copy could
            // not be removed, so this is a warning and the restore counts as done.
            const std::string err = move_local(source, dest);
            if (!err.empty())
                std::cout << "Warning: restored copy left behind in the recycle bin: " << err
                          << std::endl;
        } else {
            std::shared_ptr<SftpChannel> sftp = channel_for(*item, sessions_map);
            if (!sftp)
                return {false, "Session " + session_text(*item) +
                                   " not active or not an SSH session."};
            if (sftp->exists(dest))
                throw std::runtime_error("Something already stands at " + dest +
                                         " on the server; the item stays in the recycle bin.");
            make_remote_parents(*sftp, dest);
            // The link test comes before the folder test because item_type keeps what the caller
            // said, and a link deleted as "Folder" lies in the bin as a link.
            if (fs::is_symlink(fs::symlink_status(source))) {
                sftp->symlink(fs::read_symlink(source).string(), dest);
            } else if (item->is_folder()) {
                sftp_tree::upload(*sftp, source, dest);
            } else {
                sftp->upload(source, dest);
            }
            std::error_code ec;
            // The error is ignored: the item is already back on the server, and failing now would
            // report a restore that did happen as failed.
            fs::remove_all(source, ec);
        }
    } catch (const std::exception& e) {
        return {false, std::string("Failed to restore: ") + e.what()};
    }
    std::lock_guard lock(mutex_);
    metadata_.erase(item->bin_name);
    save_locked();
    return {true, "Successfully restored " + last_component(dest, item->is_remote) + "."};
}

// Takes the newest id off the stack before restoring, so that two undos at once work on different
// items, and puts it back if the restore fails. An id whose entry is gone is dropped for good.
std::string RecycleBinManager::restore_last(const BinSessions& sessions_map) {
    BinItemPtr item;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (undo_stack_.empty()) return "Nothing to undo.";
        id = undo_stack_.back();
        undo_stack_.pop_back();
        auto it = metadata_.find(id);
        if (it == metadata_.end()) return "Metadata not found for the last action.";
        item = it->second;
    }
    // Must run without mutex_, because restore_logic locks it several times and the mutex is not
    // recursive.
    Outcome o = restore_logic(item, sessions_map);
    std::lock_guard lock(mutex_);
    if (o.ok)
        redo_stack_.push_back(item);
    else
        undo_stack_.push_back(id);
    return o.message;
}

// Repeats the deletion through add, so the item gets a new bin name and, when moved whole, a new
// undo step. The item leaves the redo stack first and returns to it on failure.
std::string RecycleBinManager::redo_last(const BinSessions& sessions_map) {
    BinItemPtr item;
    {
        std::lock_guard lock(mutex_);
        if (redo_stack_.empty()) return "Nothing to redo.";
        item = redo_stack_.back();
        redo_stack_.pop_back();
    }
    auto push_back = [&] {
        std::lock_guard lock(mutex_);
        redo_stack_.push_back(item);
    };
    std::shared_ptr<SftpChannel> sftp;
    if (item->is_remote) {
        if (!item->session_id) {
            push_back();
            return "Session ID missing for item.";
        }
        sftp = channel_for(*item, sessions_map);
        if (!sftp) {
            push_back();
            return "Session " + session_text(*item) + " not active or is not an SSH session.";
        }
    }
    BinAddResult r = add(item->original_path, item->item_type, item->is_remote, item->session_id,
                         sftp, {}, false);
    if (!r.action_id || r.error) {
        // With an action_id the item is partly in the bin and listed there, so only a deletion
        // that gave no id goes back on the redo stack.
        if (!r.action_id) push_back();
        return "Failed to redo: " + r.error.value_or("");
    }
    return "Successfully re-deleted " + last_component(item->original_path, item->is_remote) + ".";
}

std::string RecycleBinManager::restore_item(const std::string& action_id,
                                            const BinSessions& sessions_map) {
    BinItemPtr item;
    {
        std::lock_guard lock(mutex_);
        auto it = metadata_.find(action_id);
        if (it == metadata_.end()) return "Metadata not found for this item.";
        item = it->second;
    }
    Outcome o = restore_logic(item, sessions_map);
    if (o.ok) {
        std::lock_guard lock(mutex_);
        // Otherwise a later undo would reach this id and find no entry for it. Unlike
        // restore_last, restoring a chosen item adds no redo step.
        undo_stack_.erase(std::remove(undo_stack_.begin(), undo_stack_.end(), action_id),
                          undo_stack_.end());
    }
    return o.message;
}

// With force the entry goes from memory but the metadata is not saved; the caller must save
// afterwards, as cleanup_old_files does once for the whole batch.
std::string RecycleBinManager::permanently_delete(const std::string& action_id, bool force) {
    BinItemPtr item;
    {
        std::lock_guard lock(mutex_);
        auto it = metadata_.find(action_id);
        if (it == metadata_.end()) return "Item not found in metadata.";
        item = it->second;
    }
    if (!claim(action_id)) return "Failed to delete: the item is being handled by another operation.";
    try {
        const fs::path entry = bin_path_ / item->bin_name;
        if (!remote_name::is_safe(item->bin_name) || !remote_name::lies_inside(bin_path_, entry))
            throw std::runtime_error("The entry's name is not a name in the recycle bin.");
        // Data that is already missing is no error, so an entry without its file can still be
        // cleared from the list.
        if (stands(entry)) remove_tree(entry);
    } catch (const std::exception& e) {
        release(action_id);
        return std::string("Failed to delete: ") + e.what();
    }
    {
        std::lock_guard lock(mutex_);
        metadata_.erase(action_id);
        // The claim is erased directly, as release would lock mutex_ a second time. Doing it
        // together with the entry leaves no moment when the entry is listed, unclaimed and without
        // data.
        busy_.erase(action_id);
        if (!force) save_locked();
        undo_stack_.erase(std::remove(undo_stack_.begin(), undo_stack_.end(), action_id),
                          undo_stack_.end());
        // The redo stack holds items and not ids, so they are matched by their bin name.
        redo_stack_.erase(std::remove_if(redo_stack_.begin(), redo_stack_.end(),
                                         [&](const BinItemPtr& r) {
                                             return r->bin_name == item->bin_name;
                                         }),
                          redo_stack_.end());
    }
    return "Successfully permanently deleted " +
           last_component(item->original_path, item->is_remote) + ".";
}

void RecycleBinManager::cleanup_old_files() {
    const double limit = now_seconds() - RETENTION_SECONDS;
    // Ids are collected first because permanently_delete locks mutex_ itself and erases from
    // metadata_, which would break a loop over it.
    std::vector<std::string> old;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, item] : metadata_)
            if (item->deleted_at < limit) old.push_back(id);
    }
    // The returned text is not used: an entry that could not be deleted stays in metadata_ and is
    // tried again at the next cleanup.
    for (const std::string& id : old) permanently_delete(id, true);
    if (!old.empty()) _save_metadata();
}

// Returns a snapshot: later changes to the bin do not show in it, and its items stay valid even
// after they are deleted.
std::map<std::string, BinItemPtr> RecycleBinManager::get_all_items() const {
    std::lock_guard lock(mutex_);
    return {metadata_.begin(), metadata_.end()};
}

uint64_t RecycleBinManager::get_storage_usage() const {
    return storage_usage_of(bin_path_, metadata_path_);
}

// Works from the two paths alone and takes no lock, so it can run beside moves and counts whatever
// stands at that moment. A folder that is missing gives 0, and an error while walking ends the
// count with the sum so far.
uint64_t RecycleBinManager::storage_usage_of(const fs::path& bin_path_,
                                             const fs::path& metadata_path_) {
    uint64_t total = 0;
    std::error_code ec;
    if (!fs::is_directory(bin_path_, ec)) return 0;
    for (auto it = fs::recursive_directory_iterator(
             bin_path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_symlink(e2)) {
            // Links are neither counted nor entered, so what they point to outside the bin does
            // not add to the total.
            it.disable_recursion_pending();
            continue;
        }
        if (it->path() == metadata_path_) continue;
        if (it->is_regular_file(e2)) total += it->file_size(e2);
    }
    return total;
}

// For callers that do not hold mutex_; code that already holds it must call save_locked.
void RecycleBinManager::_save_metadata() {
    std::lock_guard lock(mutex_);
    save_locked();
}

// The caller must hold mutex_. Rebuilds the whole document from metadata_; a failed save is only
// printed, and the entries in memory stay as they are.
void RecycleBinManager::save_locked() {
    json doc = json::object();
    for (const auto& [id, item] : metadata_) doc[id] = item->to_json();
    std::string error;
    if (!file_.save(doc, &error))
        std::cout << "Error saving encrypted recycle bin metadata: " << error << std::endl;
    // Runs with mutex_ held and also after a failed save. The callback must not call a method of
    // this object that locks mutex_, or it would deadlock.
    if (on_change_) on_change_();
}

void RecycleBinManager::set_on_change(std::function<void()> on_change) {
    // save_locked reads on_change_ under the same lock, so the callback cannot be replaced while
    // it is being called.
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
}

// The copy is made before the lock is released, so the caller can walk it while other threads
// change the stack.
std::vector<std::string> RecycleBinManager::undo_stack() const {
    std::lock_guard lock(mutex_);
    return undo_stack_;
}

std::vector<BinItemPtr> RecycleBinManager::redo_stack() const {
    std::lock_guard lock(mutex_);
    return redo_stack_;
}
