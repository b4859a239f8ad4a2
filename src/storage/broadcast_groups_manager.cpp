/*
 * Keeps named groups of target sessions in one JSON file and reads that file afresh on each call.
 * Loading is lenient: entries of the wrong shape are skipped, not reported. Saving or removing one
 * group loads the list, changes it in memory and writes the whole list back, so the file then
 * holds the groups that loading accepted plus the change. Only the "groups" member is replaced; a
 * file that is not a usable JSON object is first moved aside.
 */
#include "storage/broadcast_groups_manager.h"

#include <optional>
#include <set>

#include "common/paths.h"
#include "storage/atomic_file.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Changes only A to Z, independent of locale. Bytes of multi-byte UTF-8 characters are 0x80 or
// above and pass through untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): the two bytes C3 A9 make one
// character. Meaningful only for valid UTF-8, which clean_name checks first.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The file's object; nothing when it is missing (exists false) or cannot be
// read as one.
std::optional<json> read_object(const fs::path& path, bool* exists) {
    std::error_code ec;
    *exists = fs::exists(path, ec);
    if (!*exists) return std::nullopt;
    // Checked before reading, so an oversized file is never pulled into memory. It counts as
    // existing but unreadable, and a save then sets it aside.
    const auto size = fs::file_size(path, ec);
    if (ec || size > BroadcastGroupsManager::MAX_FILE_BYTES) return std::nullopt;
    auto text = read_file(path);
    if (!text) return std::nullopt;
    try {
        json parsed = json_text::parse(*text);
        if (!parsed.is_object()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing member and one of another type both read as empty text.
std::string text_of(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

BroadcastGroupsManager::BroadcastGroupsManager() : BroadcastGroupsManager(home_dir()) {}

BroadcastGroupsManager::BroadcastGroupsManager(const fs::path& home) : path_(home / FILE_NAME) {}

std::string BroadcastGroupsManager::clean_name(const std::string& typed) {
    const size_t a = typed.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    const size_t b = typed.find_last_not_of(" \t\r\n");
    // For "  web  " a is 2 and b is 4, so 3 characters are kept. The length limit below applies to
    // this trimmed form.
    std::string name = typed.substr(a, b - a + 1);
    if (!json_text::valid_utf8(name) || code_points(name) > MAX_NAME_CHARS) return {};
    // Trimming has dealt with the ends only; a tab or line break inside the name refuses it
    // altogether.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return {};
    return name;
}

BroadcastGroupMember BroadcastGroupsManager::member_of(const ConnectionDetails& details) {
    BroadcastGroupMember m;
    m.label = detail_text(details, "label");
    m.host = detail_text(details, "host");
    m.port = detail_int(details, "port").value_or(22);
    m.user = detail_text(details, "user");
    return m;
}

bool BroadcastGroupsManager::matches(const BroadcastGroupMember& member,
                                     const ConnectionDetails& details) {
    // Going through member_of gives a record without a port the same default of 22, so it matches
    // a member saved with 22. An empty host matches nothing, and the label plays no part.
    const BroadcastGroupMember s = member_of(details);
    return !member.host.empty() && lower_ascii(member.host) == lower_ascii(s.host) &&
           member.port == s.port && member.user == s.user;
}

BroadcastGroups BroadcastGroupsManager::load_groups() const {
    bool exists = false;
    auto file = read_object(path_, &exists);
    BroadcastGroups out;
    if (!file) return out;
    auto groups = file->find("groups");
    if (groups == file->end() || !groups->is_array()) return out;
    std::set<std::string> names;
    for (const auto& g : *groups) {
        // Counts accepted groups, so skipped entries do not use up the limit.
        if (out.size() >= MAX_GROUPS) break;
        if (!g.is_object()) continue;
        BroadcastGroup group;
        group.name = clean_name(text_of(g, "name"));
        // Names are compared after cleaning: "web" and " web " are duplicates.
        if (group.name.empty() || !names.insert(group.name).second) continue;
        auto members = g.find("members");
        if (members != g.end() && members->is_array()) {
            for (const auto& m : *members) {
                if (group.members.size() >= MAX_MEMBERS) break;
                if (!m.is_object()) continue;
                BroadcastGroupMember member;
                member.label = text_of(m, "label");
                member.host = text_of(m, "host");
                member.user = text_of(m, "user");
                member.port = detail_int(m, "port").value_or(22);
                // A group that loses all its members here is still kept, empty.
                if (!member.host.empty()) group.members.push_back(std::move(member));
            }
        }
        out.push_back(std::move(group));
    }
    return out;
}

// Writes names and members as given; cleaning the name is left to save_group.
bool BroadcastGroupsManager::save_groups(const BroadcastGroups& groups, std::string* error) const {
    bool exists = false;
    auto file = read_object(path_, &exists);
    if (!file && exists) {
        // Whatever the user had stays, under another name.
        std::error_code ec;
        // A zero-byte file holds nothing to keep and is simply replaced. If its size cannot be
        // told, it is treated as having content.
        if ((fs::file_size(path_, ec) > 0 || ec) &&
            quarantine_unreadable(path_, "not a JSON object").empty()) {
            if (error) *error = "the unreadable file " + path_.string() + " could not be set aside";
            return false;
        }
    }
    // Starting from the object just read is what keeps the file's other top-level keys.
    json out = file.value_or(json::object());
    json list = json::array();
    for (const auto& g : groups) {
        json members = json::array();
        for (const auto& m : g.members)
            members.push_back({{"label", m.label}, {"host", m.host}, {"port", m.port}, {"user", m.user}});
        list.push_back({{"name", g.name}, {"members", std::move(members)}});
    }
    out["groups"] = std::move(list);
    std::string text;
    try {
        // Serialising may throw, so it is finished before the write begins.
        text = json_text::dump(out);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    return write_file_atomic(path_, text, error);
}

bool BroadcastGroupsManager::save_group(const BroadcastGroup& group, std::string* error) const {
    BroadcastGroup cleaned = group;
    cleaned.name = clean_name(group.name);
    if (cleaned.name.empty()) {
        if (error) *error = "a group needs a name of 1 to 100 characters";
        return false;
    }
    BroadcastGroups groups = load_groups();
    bool replaced = false;
    // load_groups returns each name once, so at most one group is replaced, and it keeps its place
    // in the order.
    for (auto& g : groups)
        if (g.name == cleaned.name) {
            g = cleaned;
            replaced = true;
        }
    if (!replaced) groups.push_back(std::move(cleaned));
    return save_groups(groups, error);
}

// The name is compared exactly, without trimming. An unknown name removes nothing, yet the file is
// still written and the result reports that write.
bool BroadcastGroupsManager::remove_group(const std::string& name, std::string* error) const {
    BroadcastGroups groups = load_groups();
    std::erase_if(groups, [&](const BroadcastGroup& g) { return g.name == name; });
    return save_groups(groups, error);
}
