/*
 * Holds the look of the program as compile-time constants, plus a lookup from address class to
 * icon. Colours are "#RRGGBB" strings, which QColor and style sheets both accept.
 */
#pragma once
// Colours, fonts and icons shared by every window.

inline constexpr const char* FONT_FAMILY = "Consolas";
inline constexpr int FONT_SIZE = 10;

inline constexpr const char* BACKGROUND_COLOR = "#0A0A0A";
inline constexpr const char* FOREGROUND_COLOR = "#00FF41";
inline constexpr const char* SECONDARY_COLOR = "#888888";
inline constexpr const char* BUTTON_COLOR = "#1A1A1A";
inline constexpr const char* CPU_WARN_COLOR = "#FFD700";
inline constexpr const char* TEMP_WARN_COLOR = "#FF4500";
inline constexpr const char* INSECURE_WARN_COLOR = "#FFA500";
inline constexpr const char* STANDBY_COLOR = "#FFFFFF";
inline constexpr const char* IDLE_COLOR = "#00BFFF";

inline constexpr const char* ICON_LOCAL = "\U0001F3E0";
inline constexpr const char* ICON_PUBLIC = "\U0001F30D";
inline constexpr const char* ICON_UNKNOWN = "\u2754";
inline constexpr const char* ICON_STANDBY = "\u2605";
inline constexpr const char* ICON_CONNECTING = "\u23F3";
inline constexpr const char* ICON_DISCONNECTED = "\u274C";

// The icon of an address class as get_ip_type names it.
inline const char* icon_for_ip_type(const char* ip_type) {
    const char* local = "local";
    const char* pub = "public";
    // Compares the characters, since == on two const char* compares addresses. The loop stops at
    // the first difference or at the end of a; the strings are equal only if both have ended, so
    // "loc" does not match "local". Neither pointer may be null.
    auto eq = [](const char* a, const char* b) {
        while (*a && *a == *b) ++a, ++b;
        return *a == *b;
    };
    if (eq(ip_type, local)) return ICON_LOCAL;
    if (eq(ip_type, pub)) return ICON_PUBLIC;
    // Takes "unknown" and any other unmatched string.
    return ICON_UNKNOWN;
}
