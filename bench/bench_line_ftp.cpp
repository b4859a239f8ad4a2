// Figures for the Telnet, serial and FTP clients against the local test
// peers: bytes per second through each line terminal's read path, FTP(S)
// login time and listing time of a large folder, and LIST parsing speed.
// Prints figures; never fails.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "protocols/ftp/ftp_client.h"
#include "protocols/serial/serial_client.h"
#include "protocols/telnet/telnet_client.h"
#include "sessions/ftp_session.h"
#include "sessions/line_terminal_session.h"
#include "support/socat_pty_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/vsftpd_fixture.h"
#include "bench_clock.h"

namespace {

// The server sends 50 MB of 'x' through a raw terminal, so no line processing alters the byte
// count. The loop ends when all bytes are in, at the end of the stream, or after 60 s, and the
// rate is worked out from the bytes actually received.
void telnet_throughput() {
    const size_t total = 50'000'000;
    testsupport::TelnetdFixture server("stty raw -echo\nhead -c " + std::to_string(total) +
                                       " /dev/zero | tr '\\0' 'x'\nsleep 1\n");
    telnet::TelnetClient c;
    c.open("127.0.0.1", server.port(), 5);
    size_t got = 0, rounds = 0, largest = 0;
    auto t0 = Clock::now();
    while (got < total && seconds_since(t0) < 60) {
        auto r = c.read_very_eager();
        // Decoding is part of the measured path. The input is pure ASCII, so text.size() equals
        // the number of bytes read.
        const std::string text = decode_received(r.data, TextCoding::Ascii);
        got += text.size();
        largest = std::max(largest, text.size());
        ++rounds;
        if (r.end_of_stream) break;
        // Pauses after every read so data can gather. The pause is inside the measured time, so
        // the rate depends on how much each read returns; "largest" shows the biggest one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double s = seconds_since(t0);
    std::printf("telnet read path: %.1f MB in %.2f s = %.1f MB/s (%zu rounds, largest %zu bytes)\n",
                got / 1e6, s, got / 1e6 / s, rounds, largest);
}

void serial_throughput() {
    testsupport::SocatPtyFixture pty;
    serial::SerialClient port;
    port.open(pty.device_path(), 115200);
    const size_t total = 20'000'000;
    // Writes from a second thread because a pty holds little data: a write of this size has to be
    // drained by the reader while it goes on.
    std::thread writer([&] {
        const std::string block(65536, 'y');
        // Sends whole blocks until the total is reached: 306 blocks, or 20,054,016 bytes, slightly
        // more than the 20,000,000 the reader waits for.
        for (size_t sent = 0; sent < total; sent += block.size()) pty.write(block);
    });
    size_t got = 0;
    auto t0 = Clock::now();
    while (got < total && seconds_since(t0) < 60) {
        // Reads just what is already waiting and sleeps only when there is nothing, so a steady
        // stream is read without pauses.
        if (size_t n = port.in_waiting())
            got += decode_received(port.read(n), TextCoding::Utf8).size();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double s = seconds_since(t0);
    // Joined after the time is taken, so the writer's last bytes do not count.
    writer.join();
    std::printf("serial (pty) read path: %.1f MB in %.2f s = %.1f MB/s\n", got / 1e6, s,
                got / 1e6 / s);
}

void ftp_figures(bool tls) {
    testsupport::VsftpdFixture server(tls);
    const int files = 10000;
    // The names contain spaces, so each listing line also exercises names of several words.
    for (int i = 0; i < files; ++i)
        std::ofstream(server.root() / ("file number " + std::to_string(i) + ".txt")) << i;
    ftp::FtpOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.user = testsupport::VsftpdFixture::USER;
    o.password = testsupport::VsftpdFixture::password();
    o.secure = tls;
    o.ca_file = server.ca_file();
    ftp::FtpClient c(o);
    auto t0 = Clock::now();
    c.connect();
    const double login = seconds_since(t0);
    double best = 1e9;
    size_t rows = 0;
    // Reports the fastest of three listings to reduce the effect of other load. rows is reset each
    // time, so it describes the last listing only. Parsing runs in the line callback and is
    // included in the time.
    for (int round = 0; round < 3; ++round) {
        auto t1 = Clock::now();
        rows = 0;
        c.list("/", [&](const std::string& line) {
            if (FTPSession::parse_list_line(line)) ++rows;
        });
        best = std::min(best, seconds_since(t1));
    }
    std::printf("%s: login %.0f ms; LIST of %d entries parsed into %zu rows, best of 3 %.0f ms\n",
                tls ? "FTPS" : "FTP", login * 1000, files, rows, best * 1000);
}

void parse_speed() {
    const std::string line = "-rw-r--r--    1 1001     1001         1234 Mar 05  2024 a  b c.txt";
    const int n = 1'000'000;
    size_t ok = 0;
    auto t0 = Clock::now();
    // Adding has_value() counts the parsed lines and also uses each result, so the calls cannot
    // simply be dropped as unused. The name in the sample has a double space inside it.
    for (int i = 0; i < n; ++i) ok += FTPSession::parse_list_line(line).has_value();
    const double s = seconds_since(t0);
    std::printf("LIST line parsing: %.2f M lines/s (%zu rows)\n", n / s / 1e6, ok);
}

}  // namespace

int main() {
    // Runs each measurement on its own: an exception, such as one from a server that cannot start,
    // is printed as "not measured" and the next one still runs.
    auto run = [](const char* what, auto fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            std::printf("%s: not measured (%s)\n", what, e.what());
        }
    };
    run("telnet", telnet_throughput);
    run("serial", serial_throughput);
    run("ftp", [] { ftp_figures(false); });
    run("ftps", [] { ftp_figures(true); });
    run("parse", parse_speed);
    return 0;
}
