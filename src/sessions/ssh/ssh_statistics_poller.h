#pragma once
// The server figures of an SSH session's top bar: CPU and temperature every
// 5 s, memory and disk every 30 s, and the internet check of the remote
// server. Owns its labels, its timers and the one fetch it lets run at a time.
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ssh_stats.h"

class TopBarLayout;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;
class SshConnection;
class SshSessionCore;

class SshStatisticsPoller {
  public:
    explicit SshStatisticsPoller(SshSessionCore& core) : session_(core) {}
    SshStatisticsPoller(const SshStatisticsPoller&) = delete;
    SshStatisticsPoller& operator=(const SshStatisticsPoller&) = delete;

    // UI thread, while the top bar is built: the Check Internet button and
    // the four figure labels, added to the bar's figures.
    QPushButton* create_check_internet_button(QWidget* bar);
    void create_labels(TopBarLayout& row, QWidget* bar);

    // Both loops after first_stats_ms / first_info_ms; a pending run is
    // replaced, so a session never has two loops of a kind. The run after
    // the first waits its interval plus the session's phase (phase_ms), so
    // many sessions send their commands in an even stream, not all at once;
    // every later run follows after the interval alone.
    void start(int first_stats_ms, int first_info_ms);
    // Both loops end; the next start begins them anew.
    void stop();

    // One run of each loop; each schedules its next run while connected.
    void update_server_stats();
    void update_system_info();
    // The internet check's report goes to the terminal.
    void check_internet_connectivity();

    // cpu < 0: unreadable; temp absent: no temperature file.
    void update_stat_labels(double cpu, std::optional<double> temp);
    void update_info_labels(double ram_used, double ram_total, const std::string& storage_used,
                            const std::string& storage_total);

    // Worker bodies: they touch nothing of the session; what they return is
    // shown on the UI thread while the session lives. cpu < 0: unreadable.
    struct CpuTemp {
        double cpu = -1;
        std::optional<double> temp = -1;
    };
    static CpuTemp fetch_stats_threaded(SshConnection& conn);
    static ssh_stats::MemDisk fetch_system_info_threaded(SshConnection& conn);
    // The report line for the terminal.
    static std::string _check_internet_threaded(SshConnection& conn);

    // What the view and the tests look at.
    // Whether a CPU figure has come in (shown, or kept for labels made later).
    bool has_cpu_figure() const { return shown_cpu_.has_value(); }
    QLabel* cpu_label() const;
    QLabel* temp_label() const;
    QLabel* ram_label() const;
    QLabel* storage_label() const;
    QPushButton* check_internet_button() const;
    // The pending runs (null when none is scheduled).
    QTimer* stats_job() const;
    QTimer* system_info_job() const;

  private:
    void on_stats_fetched(const SshConnection* fetched, double cpu, std::optional<double> temp);
    void on_info_fetched(const SshConnection* fetched);
    // The wait before a loop's next run: its interval, plus the phase once
    // after a start.
    int next_delay(int interval_ms, bool& phase_pending) const;

    SshSessionCore& session_;
    QPointer<QTimer> stats_job_;
    QPointer<QTimer> system_info_job_;
    // The connection a statistics fetch still waits on: a frozen server gets
    // one fetch at a time, not one per interval on the pool.
    const SshConnection* stats_in_flight_ = nullptr;
    const SshConnection* info_in_flight_ = nullptr;
    bool stats_phase_pending_ = false;
    bool info_phase_pending_ = false;
    // The last figures that had a look, put into labels made later.
    std::optional<double> shown_cpu_;
    std::optional<double> shown_temp_;
    std::optional<std::pair<double, double>> shown_ram_;
    std::optional<std::pair<std::string, std::string>> shown_storage_;
    void show_figures();
    QPointer<QLabel> cpu_label_;
    QPointer<QLabel> temp_label_;
    QPointer<QLabel> ram_label_;
    QPointer<QLabel> storage_label_;
    QPointer<QPushButton> check_internet_button_;
};
