#pragma once
// Reconnection rules of an SSH session: the delays between attempts and the
// texts written into the disconnection error log.
#include <string>

namespace ssh_reconnect {

inline constexpr const char* LOST_REASON = "Connection lost unexpectedly.";
inline constexpr const char* CANCELLED_STATUS = "Cancelled by user.";
// A reconnection attempt waits at most this long for the server (5 s);
// tests shorten it. 0 restores the default.
int attempt_timeout_s();
void set_attempt_timeout_s(int seconds);

// How long an attempt may take in all before it counts as failed: three
// timeouts (connection, key exchange, login) and 5 s. Tests shorten it;
// 0 restores the default.
int attempt_deadline_ms();
void set_attempt_deadline_ms(int ms);

inline constexpr const char* ATTEMPT_DEADLINE_ERROR = "Reconnection attempt timed out.";

// Milliseconds to wait after the n-th failed attempt:
// min(base * factor^(n-1), cap) seconds from timing(), fraction cut off.
int delay_ms(int failed_attempts);

// "Reconnected after {n} attempt(s)."
std::string reconnected_status(int failed_attempts);

}  // namespace ssh_reconnect
