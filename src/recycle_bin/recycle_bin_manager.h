#pragma once
// The recycle bin store: a folder of plain copies of deleted items plus one
// encrypted metadata file saying where each came from, and the undo and redo
// stacks of this run. Every operation blocks until it is done; callers run the
// remote ones (and undo, redo, restore) on workers. One lock guards the map,
// both stacks and the metadata file; it is not held while files move.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/sftp_tree_walk.h"
#include "storage/encrypted_json_file.h"

class CryptoManager;

// One entry of the bin. host, port and user name the server a remote item came
// from (written beside the other keys; empty in entries of older files).
struct BinItem {
    std::string bin_name;
    std::string original_path;
    double deleted_at = 0;
    bool is_remote = false;
    std::optional<int> session_id;
    std::string item_type = "File";
    std::string host;
    int port = 0;
    std::string user;
    // False when the stored entry lacks a field or has one of the wrong type;
    // such an entry is written back as it was read (raw).
    bool complete = true;
    nlohmann::ordered_json raw;

    bool is_folder() const { return item_type == "Folder"; }
    nlohmann::ordered_json to_json() const;
    static BinItem from_json(const std::string& action_id, const nlohmann::ordered_json& j);
};
using BinItemPtr = std::shared_ptr<const BinItem>;

// The SFTP channels of the open SSH sessions, by session id: what undo, redo
// and restores of remote items may use. A snapshot taken on the UI thread.
using BinSessions = std::map<int, std::shared_ptr<SftpChannel>>;

struct BinAddResult {
    std::optional<std::string> action_id;  // set when an entry was recorded
    std::optional<std::string> error;      // set on failure (or a half-done deletion)
};

// Bounds of a walk of a remote tree into the bin (sftp_tree_walk.h).
using BinWalkLimits = sftp_tree::Limits;

class RecycleBinManager {
  public:
    static constexpr const char* FOLDER_NAME = ".tovarin_recycle_bin";
    static constexpr const char* METADATA_NAME = "metadata.enc";
    static constexpr double RETENTION_SECONDS = 2592000.0;  // 30 days of 86,400 s

    // The bin beside the program when the user may write there, else in home.
    explicit RecycleBinManager(const CryptoManager& crypto);
    // The bin in bin_path (tests, or a chosen place).
    RecycleBinManager(const CryptoManager& crypto, std::filesystem::path bin_path);
    // Where the bin goes: program_dir/.tovarin_recycle_bin when program_dir is
    // known and writable by this user, else home/.tovarin_recycle_bin.
    static std::filesystem::path default_bin_path(const std::filesystem::path& program_dir,
                                                  const std::filesystem::path& home);

    // Tests lower them to reach them quickly.
    void set_walk_limits(BinWalkLimits limits) { walk_limits_ = limits; }

    // False when the bin folder could not be made: every deletion is refused.
    bool usable() const { return usable_; }

    BinAddResult add_to_bin(const std::string& item_path, const std::string& item_type,
                            bool is_remote, std::optional<int> session_id,
                            std::shared_ptr<SftpChannel> sftp_client = {},
                            const SftpProgress& callback = {});

    // True when path is not a protected system path. The test is on the text of
    // the path's absolute form, lower-cased, and follows no links.
    static bool is_safe_local_path(const std::filesystem::path& path);
    // The protected folders of this system, as they are compared (lower-cased).
    static std::vector<std::string> protected_paths();

    std::string restore_last(const BinSessions& sessions_map);
    std::string redo_last(const BinSessions& sessions_map);
    std::string restore_item(const std::string& action_id, const BinSessions& sessions_map);
    std::string permanently_delete(const std::string& action_id, bool force = false);
    void cleanup_old_files();
    std::map<std::string, BinItemPtr> get_all_items() const;
    uint64_t get_storage_usage() const;
    // The same walk without the store, for a worker that may outlive it.
    static uint64_t storage_usage_of(const std::filesystem::path& bin_path,
                                     const std::filesystem::path& metadata_path);
    void _save_metadata();

    // Called (on the changing thread, lock held: post, never call back) after
    // every write of the metadata file.
    void set_on_change(std::function<void()> on_change);

    const std::filesystem::path& bin_path() const { return bin_path_; }
    const std::filesystem::path& metadata_path() const { return metadata_path_; }
    // Copies of the stacks, bottom first (for checks and tests).
    std::vector<std::string> undo_stack() const;
    std::vector<BinItemPtr> redo_stack() const;

  private:
    struct Outcome {
        bool ok = false;
        std::string message;
    };
    BinAddResult add(const std::string& item_path, const std::string& item_type, bool is_remote,
                     std::optional<int> session_id, std::shared_ptr<SftpChannel> sftp,
                     const SftpProgress& callback, bool clear_redo);
    Outcome restore_logic(const BinItemPtr& item, const BinSessions& sessions_map);
    // The channel that may serve item: same server as it came from.
    static std::shared_ptr<SftpChannel> channel_for(const BinItem& item,
                                                    const BinSessions& sessions_map);
    std::string reserve_bin_name(const std::string& base_name, double now);
    void save_locked();
    bool claim(const std::string& action_id);
    void release(const std::string& action_id);

    const CryptoManager& crypto_;
    std::filesystem::path bin_path_;
    std::filesystem::path metadata_path_;
    bool usable_ = true;
    BinWalkLimits walk_limits_;
    std::string unusable_reason_;
    EncryptedJsonFile file_;

    mutable std::mutex mutex_;
    nlohmann::ordered_map<std::string, BinItemPtr> metadata_;
    std::vector<std::string> undo_stack_;
    std::vector<BinItemPtr> redo_stack_;
    std::set<std::string> reserved_names_;  // bin names of deletions in progress
    std::function<void()> on_change_;
    std::set<std::string> busy_;            // entries a restore or deletion works on
};
