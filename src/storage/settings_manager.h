#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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
