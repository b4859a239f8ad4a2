#pragma once
// The question about a host key that known_hosts does not hold, asked on the
// UI thread while the connecting worker waits for the answer.
#include <QPointer>
#include <QString>

#include "protocols/ssh/ssh_connection.h"

class QWidget;

namespace ssh_host_key {

inline constexpr const char* TITLE = "Unknown Host Key";

// "The authenticity of host '{host}' can't be established.\n..." as asked;
// for a jump host preceded by "Jump host {label} ({host}:{port}):\n".
QString question_text(const HostKeyInfo& key);

// A prompt for SshConnection::connect: from a worker it posts a yes/no box
// owned by owner to the UI thread and blocks until it is answered; on the UI
// thread itself it asks directly.
HostKeyPrompt ui_prompt(QPointer<QWidget> owner);

}  // namespace ssh_host_key
