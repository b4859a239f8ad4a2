#pragma once
// The question for the passphrase of an encrypted private key that was
// stored without one: a masked prompt on the UI thread while the connecting
// worker waits, for a bounded time.
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "protocols/ssh/ssh_connection.h"

class QWidget;

namespace ssh_passphrase {

inline constexpr const char* TITLE = "Key Passphrase";

QString prompt_text(const KeyPassphraseRequest& request);
// Added to the failure of a connection whose prompt nobody answered in time.
QString unanswered_text(std::chrono::milliseconds timeout);

// (jump label, key path) -> what was typed; written only by the thread that
// connects.
using Typed = std::map<std::pair<std::string, std::string>, std::string>;

// timing().passphrase_answer_timeout_s.
std::chrono::milliseconds answer_timeout();

// For SshConnection::connect, called on a worker: posts the prompt owned by
// owner and blocks until it is answered, cancelled or timeout has passed
// (the prompt is then closed, and *unanswered set when given). Each answer
// is also put into *typed.
KeyPassphrasePrompt ui_prompt(QPointer<QWidget> owner, std::shared_ptr<Typed> typed,
                              std::chrono::milliseconds timeout,
                              std::shared_ptr<std::atomic<bool>> unanswered = {});

}  // namespace ssh_passphrase
