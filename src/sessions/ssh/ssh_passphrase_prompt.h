#pragma once
// The question for the passphrase of an encrypted private key that was
// stored without one: a masked prompt on the UI thread while the connecting
// worker waits, for a bounded time.
#include <QPointer>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "protocols/ssh/ssh_connection.h"

class QWidget;

namespace ssh_passphrase {

inline constexpr const char* TITLE = "Key Passphrase";
// A prompt left unanswered this long gives up (the connection attempt fails).
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{180};

QString prompt_text(const KeyPassphraseRequest& request);

// (jump label, key path) -> what was typed; written only by the thread that
// connects.
using Typed = std::map<std::pair<std::string, std::string>, std::string>;

// For SshConnection::connect, called on a worker: posts the prompt owned by
// owner and blocks until it is answered, cancelled or timeout has passed
// (the prompt is then closed). Each answer is also put into *typed.
KeyPassphrasePrompt ui_prompt(QPointer<QWidget> owner, std::shared_ptr<Typed> typed,
                              std::chrono::milliseconds timeout = ANSWER_TIMEOUT);

}  // namespace ssh_passphrase
