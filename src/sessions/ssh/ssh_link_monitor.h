#pragma once
// Helpers shared by the link monitor, the reconnection and the statistics of
// an SSH session: single-shot UI timers that die with the session, and the
// colour of a top-bar label.
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

class ErrorLogManager;
struct SessionServices;
class QLabel;
class QObject;
class SSHSession;

namespace ssh_jobs {

// Stops and forgets the pending run in job, if any.
void cancel(QPointer<QTimer>& job);

// Replaces the pending run in job by one of fn after ms on the UI thread.
// fn runs only while the session still exists.
void arm(QPointer<QTimer>& job, QObject* parent, int ms, std::weak_ptr<SSHSession> self,
         std::function<void(SSHSession&)> fn);

// Sets the text colour in the label's style sheet, keeping its other rules.
void set_label_color(QLabel* label, const char* color);

}  // namespace ssh_jobs

// The shared alert sound, for the session's steps; nothing without a sound store.
namespace ssh_alerts {
void play(const SessionServices& services);
void stop(const SessionServices& services);
}  // namespace ssh_alerts
