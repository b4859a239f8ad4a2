#include "app/session_registry.h"

#include <charconv>

#include "sessions/base_session.h"

void SessionRegistry::insert(std::shared_ptr<BaseSession> s) {
    if (!s) return;
    const int id = s->session_id();
    // An id from elsewhere is never handed out again.
    if (id >= next_session_id_) next_session_id_ = id + 1;
    sessions_.insert_or_assign(id, std::move(s));
}

std::shared_ptr<BaseSession> SessionRegistry::take(int session_id) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    // Moved out before the erase, so the session survives and the caller decides when it ends.
    std::shared_ptr<BaseSession> s = std::move(it->second);
    sessions_.erase(it);
    return s;
}

std::shared_ptr<BaseSession> SessionRegistry::session(int session_id) const {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<BaseSession>> SessionRegistry::snapshot() const {
    std::vector<std::shared_ptr<BaseSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

bool SessionRegistry::set_active_session_id(std::optional<int> session_id) {
    if (active_session_id_ == session_id) return false;
    active_session_id_ = session_id;
    return true;
}

void SessionRegistry::refresh_all_sessions() const {
    for (const auto& [id, s] : sessions_) {
        if (s->is_connected() && s->has_local_treeview()) s->populate_local_treeview();
        if (s->is_connected() && s->has_remote_treeview()) s->populate_remote_treeview();
    }
}

std::optional<int> SessionRegistry::parse_session_id(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // "12" gives 12; an empty text, "12x", "-1" and a number too large for int give nullopt.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v < 0)
        return std::nullopt;
    return v;
}

std::vector<int> SessionRegistry::parse_session_ids(const std::vector<std::string>& texts) {
    std::vector<int> ids;
    for (const std::string& t : texts)
        if (auto id = parse_session_id(t)) ids.push_back(*id);
    return ids;
}
