#pragma once
// The Head Command window's saved groups of target sessions, in
// ~/.tovarin_broadcast_groups.json beside the settings: a plain JSON object
// {"groups": [{"name": ..., "members": [{"label", "host", "port", "user"}]}]}
// written atomically (0600). A member stands for every connected SSH session
// to the same user, host and port, so a group outlives the sessions it was
// made from. Nothing is cached; UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include "core/connection_details.h"

struct BroadcastGroupMember {
    std::string label;  // shown in lists
    std::string host;
    long long port = 22;
    std::string user;
    bool operator==(const BroadcastGroupMember&) const = default;
};

struct BroadcastGroup {
    std::string name;
    std::vector<BroadcastGroupMember> members;
    bool operator==(const BroadcastGroup&) const = default;
};

using BroadcastGroups = std::vector<BroadcastGroup>;

class BroadcastGroupsManager {
  public:
    static constexpr const char* FILE_NAME = ".tovarin_broadcast_groups.json";
    // Bounds on what a (hand-edited) file may hold; the rest is not read.
    static constexpr size_t MAX_FILE_BYTES = 4 * 1024 * 1024;
    static constexpr size_t MAX_GROUPS = 1000;
    static constexpr size_t MAX_MEMBERS = 5000;
    static constexpr size_t MAX_NAME_CHARS = 100;

    // home defaults to home_dir().
    BroadcastGroupsManager();
    explicit BroadcastGroupsManager(const std::filesystem::path& home);

    // The groups in file order. A missing, unreadable or malformed file gives
    // none; members without a host are left out, and of two groups with one
    // name the first counts.
    BroadcastGroups load_groups() const;
    // Replaces the file (other top-level keys of the file stay). A file that
    // cannot be read is set aside first. False with the reason on failure;
    // the old file then stays as it was.
    bool save_groups(const BroadcastGroups& groups, std::string* error = nullptr) const;
    // Saves group under its name, in place of a group of that name or last.
    bool save_group(const BroadcastGroup& group, std::string* error = nullptr) const;
    bool remove_group(const std::string& name, std::string* error = nullptr) const;

    // The name a user typed, trimmed; empty when it cannot name a group.
    static std::string clean_name(const std::string& typed);
    // The member that stands for a session of this record.
    static BroadcastGroupMember member_of(const ConnectionDetails& details);
    // Whether a session of details is one of member's (user, host and port;
    // host names compare without case).
    static bool matches(const BroadcastGroupMember& member, const ConnectionDetails& details);

    const std::filesystem::path& file_path() const { return path_; }

  private:
    std::filesystem::path path_;
};
