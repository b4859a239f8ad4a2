#pragma once
// The program's command line: --help and --version answer and end the run;
// anything else is refused before a window or a display is needed.
#include <QStringList>
#include <string>

struct CommandLineOutcome {
    bool start_gui = true;  // false: print the texts and exit with exit_code
    int exit_code = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// args as main() received them, the program's name first.
CommandLineOutcome parse_command_line(const QStringList& args);
