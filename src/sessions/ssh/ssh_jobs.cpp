// Timers shared by the parts of an SSH session.
#include "sessions/ssh/ssh_jobs.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>

#include "sessions/base_session.h"

namespace ssh_jobs {

void cancel(QPointer<QTimer>& job) {
    if (job) {
        job->stop();
        job->deleteLater();
    }
    job = nullptr;
}

void arm(QPointer<QTimer>& job, QObject* parent, int ms, std::weak_ptr<BaseSession> guard,
         std::function<void()> fn) {
    cancel(job);
    auto* timer = new QTimer(parent ? parent : qApp);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, guard, fn = std::move(fn)] {
        timer->deleteLater();
        if (auto live = guard.lock()) fn();
    });
    timer->start(std::max(ms, 0));
    job = timer;
}

void set_label_color(QLabel* label, const char* color) {
    if (!label) return;
    static const QRegularExpression rule(QStringLiteral("(^|[;{\\s])color\\s*:\\s*[^;}]*"));
    QString sheet = label->styleSheet();
    const QString wanted = QStringLiteral("color:%1").arg(QString::fromUtf8(color));
    const auto m = rule.match(sheet);
    if (m.hasMatch()) {
        sheet.replace(m.capturedStart(0) + m.capturedLength(1),
                      m.capturedLength(0) - m.capturedLength(1), wanted);
    } else if (sheet.contains(QLatin1Char('}'))) {
        sheet.insert(sheet.lastIndexOf(QLatin1Char('}')), QLatin1Char(';') + wanted);
    } else {
        sheet = QStringLiteral("QLabel{%1;}").arg(wanted);
    }
    label->setStyleSheet(sheet);
}

}  // namespace ssh_jobs
