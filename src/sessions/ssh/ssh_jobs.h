#pragma once
// Single-shot UI timers of an SSH session's parts that die with the session
// (the link check, the reconnection watchdog, the statistics loops), and the
// colour of a top-bar label.
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

class QLabel;
class BaseSession;
class QObject;

namespace ssh_jobs {

// Stops and forgets the pending run in job, if any.
void cancel(QPointer<QTimer>& job);

// Replaces the pending run in job by one of fn after ms on the UI thread.
// fn runs only while the session (guard) still exists.
void arm(QPointer<QTimer>& job, QObject* parent, int ms, std::weak_ptr<BaseSession> guard,
         std::function<void()> fn);

// Sets the text colour in the label's style sheet, keeping its other rules.
void set_label_color(QLabel* label, const char* color);

}  // namespace ssh_jobs
