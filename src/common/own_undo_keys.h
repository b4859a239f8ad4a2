#pragma once
// A text area whose own undo and redo the program means (the remote editor):
// the application-wide Ctrl+Z and Ctrl+Y leave their keys to it. Everywhere
// else those keys are the recycle bin's alone.
#include <QObject>
#include <QVariant>

inline constexpr const char* OWN_UNDO_KEYS_PROPERTY = "tovarin_own_undo_keys";

inline void keep_own_undo_keys(QObject* widget) {
    widget->setProperty(OWN_UNDO_KEYS_PROPERTY, true);
}

inline bool keeps_own_undo_keys(const QObject* widget) {
    return widget && widget->property(OWN_UNDO_KEYS_PROPERTY).toBool();
}

// A widget whose every Ctrl key belongs to a program of its own (the full
// terminal): the application-wide Ctrl+H, Ctrl+U, Ctrl+Z and Ctrl+Y leave it.
inline constexpr const char* OWN_CONTROL_KEYS_PROPERTY = "tovarin_own_control_keys";

inline void keep_own_control_keys(QObject* widget) {
    widget->setProperty(OWN_CONTROL_KEYS_PROPERTY, true);
}

inline bool keeps_own_control_keys(const QObject* widget) {
    return widget && widget->property(OWN_CONTROL_KEYS_PROPERTY).toBool();
}
