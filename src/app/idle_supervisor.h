#pragma once
// When untouched sessions go idle: the idle settings and one check per
// second over the registry.
#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QTimer;
class SessionRegistry;
class SettingsManager;

class IdleSupervisor : public QObject {
  public:
    IdleSupervisor(const SessionRegistry& registry, QObject* parent);

    // Where load_idle_settings reads from; without it the defaults hold.
    void use_settings(const SettingsManager* settings) { settings_manager_ = settings; }
    void load_idle_settings();
    // Checks every connected session now and then once a second.
    void _check_session_activity();
    void set_sessions_idle(const std::vector<int>& session_ids, bool should_be_idle);
    void set_sessions_idle(const std::vector<std::string>& session_ids, bool should_be_idle);

    bool auto_idle_enabled() const { return auto_idle_enabled_; }
    double idle_timeout_sec() const { return idle_timeout_sec_; }
    QTimer* idle_check_job() const;

  private:
    const SessionRegistry& registry_;
    const SettingsManager* settings_manager_ = nullptr;
    nlohmann::ordered_json idle_settings_ = nlohmann::ordered_json::object();
    double idle_timeout_sec_ = 300;
    bool auto_idle_enabled_ = true;
    QPointer<QTimer> idle_check_job_;
};
