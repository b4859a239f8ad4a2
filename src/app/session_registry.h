#pragma once
// The sessions of the main window, without any widget: the registration
// order, the ids, which one is active, and which are still being built by
// their worker. The window and its parts read it; the window changes it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/insertion_ordered_map.h"

class BaseSession;

class SessionRegistry {
  public:
    using Sessions = InsertionOrderedMap<int, std::shared_ptr<BaseSession>>;

    // The id for the next session; ids are never handed out twice.
    int reserve_id() { return next_session_id_++; }
    int next_session_id() const { return next_session_id_; }

    // Keyed by the session's own id; a known id keeps its place in the order.
    // Ids from reserve_id and later ones stay unique.
    void insert(std::shared_ptr<BaseSession> s);
    // Removes the session; returns it, or null when it was not registered.
    std::shared_ptr<BaseSession> take(int session_id);
    std::shared_ptr<BaseSession> session(int session_id) const;
    bool is_registered(int session_id) const { return sessions_.contains(session_id); }
    // In registration order.
    const Sessions& sessions() const { return sessions_; }
    // A copy to walk while sessions may change the registry.
    std::vector<std::shared_ptr<BaseSession>> snapshot() const;

    std::optional<int> active_session_id() const { return active_session_id_; }
    // False when the id was active already.
    bool set_active_session_id(std::optional<int> session_id);

    // A worker builds and connects a session in the background; its frame
    // must outlive the worker even when the session is removed meanwhile.
    void worker_started(int session_id) { workers_running_.insert(session_id); }
    void worker_finished(int session_id) { workers_running_.erase(session_id); }
    bool worker_running(int session_id) const { return workers_running_.count(session_id) > 0; }

    // Reloads the file lists of the connected sessions that show them.
    void refresh_all_sessions() const;

    // Ids arrive as numbers or as their decimal text (sidebar entry ids).
    static std::optional<int> parse_session_id(const std::string& text);
    static std::vector<int> parse_session_ids(const std::vector<std::string>& texts);

  private:
    Sessions sessions_;
    int next_session_id_ = 0;
    std::optional<int> active_session_id_;
    std::set<int> workers_running_;
};
