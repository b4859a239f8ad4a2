#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/session_log_name.h"

// The user's preferences: download_dir, recycle_bin_enabled,
// idle_timeout_minutes, auto_idle_enabled, plus any keys a newer or
// hand-edited file holds (kept and written back unchanged).
using Settings = nlohmann::ordered_json;

// Plain JSON object in ~/.tovarin_settings.json. Nothing is cached: every
// load reads the file again, so readers see a saved change at their next load.
class SettingsManager {
  public:
    SettingsManager();

    // A fresh map the caller may change; defaults fill in what the file lacks.
    // Never fails: a missing, unreadable or malformed file gives the defaults.
    Settings load_settings() const;
    // Replaces the file with the whole map (pure ASCII, \u escapes). On
    // failure returns false with the reason in error; the old file stays.
    bool save_settings(const Settings& settings, std::string* error = nullptr) const;

    std::filesystem::path settings_path;
    Settings default_settings;
};

// Typed reads for the program's readers. A value of the wrong type in a
// hand-edited file counts as missing, so the default applies.
// An empty folder means the default one: downloads go there.
std::string settings_download_dir(const Settings& s);
// What the settings window shows and saves back: the stored text, empty too.
std::string settings_download_dir_as_stored(const Settings& s);
bool settings_recycle_bin_enabled(const Settings& s);
// Whole minutes; a whole number written as text ("10") or as 10.0 is accepted.
long long settings_idle_timeout_minutes(const Settings& s);
bool settings_auto_idle_enabled(const Settings& s);

// "Session logs", under the keys below. They are not in default_settings:
// files of earlier versions have none of them and read as the defaults
// here, and a file gains them when the settings window saves them.
struct SessionLogSettings {
    static constexpr const char* ENABLED_KEY = "session_logs_enabled";
    static constexpr const char* FOLDER_KEY = "session_logs_folder";
    static constexpr const char* FILE_NAME_KEY = "session_logs_file_name";
    static constexpr const char* TIME_STAMPS_KEY = "session_logs_time_stamps";
    static constexpr const char* ROLL_OVER_KEY = "session_logs_roll_over_bytes";
    static constexpr long long DEFAULT_ROLL_OVER_BYTES = 50ll * 1024 * 1024;
    // Smaller sizes are taken as this, larger ones as the largest.
    static constexpr long long MIN_ROLL_OVER_BYTES = 4096;
    static constexpr long long MAX_ROLL_OVER_BYTES = 1ll << 40;

    bool enabled = false;
    // Absolute; "~" or a relative path counts from the home folder.
    std::string folder;
    std::string file_name = session_log_name::DEFAULT_TEMPLATE;
    bool time_stamps = false;
    long long roll_over_bytes = DEFAULT_ROLL_OVER_BYTES;
};
// The home folder joined with Tovarin_Logs.
std::string default_session_logs_folder();
// Missing keys and values of the wrong type give the defaults; an empty
// folder or file name too.
SessionLogSettings settings_session_logs(const Settings& s);
// Writes the five keys into s (existing ones keep their place, new ones go
// last); every other key stays as it is.
void set_settings_session_logs(Settings& s, const SessionLogSettings& logs);

// The full terminal's scrollback, in lines, under FULL_SCROLLBACK_KEY (not
// in default_settings: older files read as the default). Read when a full
// terminal is made; a value past the bounds counts as the nearest bound.
struct FullTerminalSettings {
    static constexpr const char* SCROLLBACK_KEY = "full_terminal_scrollback_lines";
    static constexpr long long DEFAULT_SCROLLBACK_LINES = 10000;
    static constexpr long long MIN_SCROLLBACK_LINES = 100;
    // About 5 MB for plain lines, 60 MB for random text (bench_full_terminal).
    static constexpr long long MAX_SCROLLBACK_LINES = 1000000;
};
long long settings_full_terminal_scrollback_lines(const Settings& s);
