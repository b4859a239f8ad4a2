#pragma once
#include <atomic>
#include <functional>

// Every interval the program waits for, in one place, so tests can shorten
// them. The defaults are the real values.
struct Timing {
    int layout_coalesce_ms = 50;
    int sidebar_step_ms = 15;
    int connected_notice_ms = 750;
    int result_delay_ms = 10;
    int clock_tick_ms = 1000;
    int idle_check_ms = 1000;
    int reconnect_countdown_ms = 1000;
    int link_check_ms = 10000;
    int stats_interval_ms = 5000;
    int sysinfo_interval_ms = 30000;
    int keepalive_s = 20;
    // Reconnect delay: min(base * factor^(n-1), cap) seconds.
    double reconnect_base_s = 15.0;
    double reconnect_factor = 1.5;
    double reconnect_cap_s = 120.0;
    // A link with no answer for this long counts as gone.
    int silent_link_timeout_s = 45;
    int ssh_connect_timeout_s = 10;
    // A saved entry's reachability probe: its TCP connection attempt.
    int probe_connect_timeout_ms = 2000;
    // An SFTP request of a transfer left unanswered this long (while the
    // server answers nothing else either) fails the transfer: a server that
    // drops requests gets no hang, though the link itself stays up.
    int sftp_request_timeout_s = 30;
    // A SOCKS client's handshake, and the opening of a tunnel's channel.
    int tunnel_handshake_timeout_s = 10;
    int tunnel_open_timeout_s = 15;
    // Commands of the health, devices and report checks: the answer-time and
    // device listings wait 5 s; every other check gets its own bound, so a
    // hung command on a server never holds a worker and a channel for ever.
    double check_answer_timeout_s = 5.0;
    double check_command_timeout_s = 15.0;
    // The broadcast status popup closes this long after a command went to
    // every target, or after an interrupt did.
    int head_command_close_ms = 4000;
    int interrupt_close_ms = 3000;
    // The internet check's ping: past this bound it is killed, and that is a
    // check that could not be made, not a server without internet.
    double internet_check_timeout_s = 10.0;
    // The question for a key's passphrase: left unanswered this long, it
    // closes and the connection attempt fails.
    double passphrase_answer_timeout_s = 180.0;
};

Timing& timing();

// Where within its interval a periodic loop of one session runs: the
// sessions' phases are spread evenly over the interval (golden-ratio steps,
// so any run of consecutive ids is spread too); session 0 has phase 0.
int phase_ms(int session_id, int interval_ms);

// Wall clock in seconds since the epoch; tests may replace it.
double now_seconds();
void set_clock(std::function<double()> clock);  // empty: back to the real clock
