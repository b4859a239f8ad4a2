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
