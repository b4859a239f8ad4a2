#include "storage/settings_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/paths.h"
#include "storage/atomic_file.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;

namespace {
Settings make_defaults() {
    // Settings keeps insertion order, so this is also the order of the keys in a freshly written
    // file.
    Settings d = Settings::object();
    d["download_dir"] = (home_dir() / "Downloads_Tovarin").string();
    d["recycle_bin_enabled"] = true;
    d["idle_timeout_minutes"] = 5;
    d["auto_idle_enabled"] = true;
    return d;
}

// The file's object, or nothing when it cannot be read as one.
std::optional<Settings> read_object(const fs::path& path, bool* exists) {
    std::error_code ec;
    *exists = fs::exists(path, ec);
    // Both failures return nothing; exists tells the caller whether there is a file to preserve.
    if (!*exists) return std::nullopt;
    auto text = read_file(path);
    if (!text) return std::nullopt;
    try {
        Settings parsed = json_text::parse(*text);
        if (!parsed.is_object()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

SettingsManager::SettingsManager()
    : settings_path(home_dir() / ".tovarin_settings.json"), default_settings(make_defaults()) {}

Settings SettingsManager::load_settings() const {
    bool exists = false;
    auto parsed = read_object(settings_path, &exists);
    if (!parsed) return default_settings;
    // A file with only idle_timeout_minutes 30 keeps the 30 and gains the other three keys after
    // it. Keys without a default survive as well, so a later save of the result writes them back.
    for (const auto& [key, value] : default_settings.items()) {
        if (!parsed->contains(key)) (*parsed)[key] = value;
    }
    return *parsed;
}

bool SettingsManager::save_settings(const Settings& settings, std::string* error) const {
    std::string text;
    // Done before anything on disk changes, so a failing dump leaves the old file in place.
    try {
        text = json_text::dump(settings);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    // A file that exists but is not a settings object is set aside, not lost.
    bool exists = false;
    if (!read_object(settings_path, &exists) && exists) {
        std::error_code ec;
        // An empty file is simply replaced. If the size cannot be read, the file counts as having
        // content and is set aside.
        if ((fs::file_size(settings_path, ec) > 0 || ec) &&
            quarantine_unreadable(settings_path, "not a JSON object").empty()) {
            if (error)
                *error =
                    "the unreadable file " + settings_path.string() + " could not be set aside";
            return false;
        }
    }
    // Keep the permissions the user gave the file; a new one gets 0644.
    std::error_code ec;
    // Read after the setting aside: once the old file has been moved away, its replacement starts
    // from 0644.
    fs::perms perms = fs::status(settings_path, ec).permissions();
    if (ec || perms == fs::perms::unknown || !fs::exists(settings_path, ec))
        perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read;
    // The mask drops anything that is not a mode bit, such as the marker value unknown.
    return write_file_atomic(settings_path, text, error, perms & fs::perms::all);
}

namespace {
// Gives null both for a missing key and for settings that are no object. The pointer leads into s
// and is valid only while s lives unchanged.
const Settings::value_type* member(const Settings& s, const char* key) {
    if (!s.is_object()) return nullptr;
    auto it = s.find(key);
    return it == s.end() ? nullptr : &*it;
}
}  // namespace

std::string settings_download_dir(const Settings& s) {
    // An empty string counts as not set.
    if (auto* v = member(s, "download_dir"); v && v->is_string() && !v->get<std::string>().empty())
        return v->get<std::string>();
    return (home_dir() / "Downloads_Tovarin").string();
}

std::string settings_download_dir_as_stored(const Settings& s) {
    if (auto* v = member(s, "download_dir"); v && v->is_string()) return v->get<std::string>();
    return (home_dir() / "Downloads_Tovarin").string();
}

bool settings_recycle_bin_enabled(const Settings& s) {
    if (auto* v = member(s, "recycle_bin_enabled"); v && v->is_boolean()) return v->get<bool>();
    return true;
}

long long settings_idle_timeout_minutes(const Settings& s) {
    auto* v = member(s, "idle_timeout_minutes");
    if (!v) return 5;
    // No range is applied: zero and negative numbers reach the caller as they are.
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 15.0 gives 15, while 7.5 falls back to 5. The bound keeps the cast within long long,
        // where a larger double would be undefined behaviour.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return static_cast<long long>(d);
        return 5;
    }
    if (v->is_string()) {
        const std::string t = v->get<std::string>();
        long long n = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole string must be a number: "10" gives 10, but "10 min" stops before the end and
        // gives 5. Leading spaces, a plus sign and overflow are refused too.
        if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
    }
    return 5;
}

bool settings_auto_idle_enabled(const Settings& s) {
    // Only a JSON boolean counts, so the string "false" or the number 0 still gives true.
    if (auto* v = member(s, "auto_idle_enabled"); v && v->is_boolean()) return v->get<bool>();
    return true;
}

std::string default_session_logs_folder() {
    return (home_dir() / "Tovarin_Logs").string();
}

SessionLogSettings settings_session_logs(const Settings& s) {
    using K = SessionLogSettings;
    SessionLogSettings out;
    out.folder = default_session_logs_folder();
    if (auto* v = member(s, K::ENABLED_KEY); v && v->is_boolean()) out.enabled = v->get<bool>();
    if (auto* v = member(s, K::FOLDER_KEY); v && v->is_string() && !v->get<std::string>().empty()) {
        const std::string f = v->get<std::string>();
        if (f == "~")
            out.folder = home_dir().string();
        else if (f.rfind("~/", 0) == 0)
            out.folder = (home_dir() / f.substr(2)).string();
        else if (fs::path(f).is_relative())
            out.folder = (home_dir() / f).string();
        else
            out.folder = f;
    }
    if (auto* v = member(s, K::FILE_NAME_KEY); v && v->is_string() && !v->get<std::string>().empty())
        out.file_name = v->get<std::string>();
    if (auto* v = member(s, K::TIME_STAMPS_KEY); v && v->is_boolean()) out.time_stamps = v->get<bool>();
    if (auto* v = member(s, K::ROLL_OVER_KEY); v && v->is_number_integer()) {
        long long n = 0;
        if (v->is_number_unsigned())
            n = v->get<unsigned long long>() > static_cast<unsigned long long>(K::MAX_ROLL_OVER_BYTES)
                    ? K::MAX_ROLL_OVER_BYTES
                    : static_cast<long long>(v->get<unsigned long long>());
        else
            n = v->get<long long>();
        if (n > 0) out.roll_over_bytes = std::clamp(n, K::MIN_ROLL_OVER_BYTES, K::MAX_ROLL_OVER_BYTES);
    }
    return out;
}

void set_settings_session_logs(Settings& s, const SessionLogSettings& logs) {
    using K = SessionLogSettings;
    if (!s.is_object()) s = Settings::object();
    s[K::ENABLED_KEY] = logs.enabled;
    s[K::FOLDER_KEY] = logs.folder;
    s[K::FILE_NAME_KEY] = logs.file_name;
    s[K::TIME_STAMPS_KEY] = logs.time_stamps;
    s[K::ROLL_OVER_KEY] = logs.roll_over_bytes;
}

long long settings_full_terminal_scrollback_lines(const Settings& s) {
    using K = FullTerminalSettings;
    auto* v = member(s, K::SCROLLBACK_KEY);
    if (!v || !v->is_number_integer()) return K::DEFAULT_SCROLLBACK_LINES;
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(K::MAX_SCROLLBACK_LINES))
        return K::MAX_SCROLLBACK_LINES;
    return std::clamp(v->get<long long>(), K::MIN_SCROLLBACK_LINES, K::MAX_SCROLLBACK_LINES);
}
