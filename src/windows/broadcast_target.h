#pragma once
// One receiver of a broadcast: what the Head Command window needs of a
// session, and nothing more. UI thread.
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_details.h"

class BroadcastTarget {
  public:
    virtual ~BroadcastTarget() = default;

    virtual int session_id() const = 0;
    // The name the status popup shows: the label, or "Session {id}".
    virtual QString name() const = 0;
    // The line goes to the shell off the UI thread. sent runs exactly once,
    // on any thread: true once it went out, false when it could not.
    virtual void execute_head_command(const std::string& command,
                                      std::function<void(bool sent)> sent) = 0;
    // The same for the interrupt character.
    virtual void send_interrupt(std::function<void(bool sent)> sent) = 0;
    // The record the session was opened from, against which saved groups are
    // matched (user, host, port). An empty record belongs to no group.
    virtual ConnectionDetails details() const { return ConnectionDetails::object(); }
};

using BroadcastTargets = std::vector<std::shared_ptr<BroadcastTarget>>;
