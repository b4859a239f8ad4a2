/*
 * Serves telnet sessions from busybox, each running a login script written to a temporary folder.
 * The constructor checks for the applet, writes the script, starts the daemon on a free port and
 * returns once it accepts connections.
 */
#include "support/telnetd_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

TelnetdFixture::TelnetdFixture(const std::string& login_script) {
    const std::string busybox = require_program("/bin/busybox");
    std::string applets;
    run_command(busybox + " --list", &applets);
    // The newline makes the name end there, so a longer one that merely begins with it does not
    // match.
    if (applets.find("telnetd\n") == std::string::npos)
        throw std::runtime_error("/bin/busybox has no telnetd applet (install busybox-static)");

    const auto login = dir_.path() / "login.sh";
    {
        std::ofstream f(login);
        f << "#!/bin/sh\n";
        if (login_script.empty())
            f << "printf '" << READY << "\\r\\n'\nPS1='$ ' exec /bin/sh -i\n";
        else
            f << login_script << "\n";
    }
    ::chmod(login.c_str(), 0755);

    port_ = free_port();
    // -F keeps the daemon in the foreground, so daemon_ holds its real process id and kill()
    // reaches it.
    daemon_ = Process({busybox, "telnetd", "-F", "-p", std::to_string(port_), "-b", "127.0.0.1",
                       "-l", login.string()},
                      (dir_.path() / "telnetd.log").string());
    if (!wait_for_port(port_)) throw std::runtime_error("telnetd did not start");
}

void TelnetdFixture::kill() {
    daemon_.signal(SIGKILL);
    daemon_.stop();
}

}  // namespace testsupport
