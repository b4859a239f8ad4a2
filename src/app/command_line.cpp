/*
 * Turns the program's arguments into a CommandLineOutcome that tells the caller to start the GUI
 * or to print the texts and exit. Errors are settled first, then help, then version; if none
 * applies, the default outcome starts the GUI. Nothing is printed here.
 */
#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#ifndef TOVARIN_VERSION
#define TOVARIN_VERSION "unknown"
#endif

CommandLineOutcome parse_command_line(const QStringList& args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Multi-Protocol Remote Control Center: SSH, Telnet, serial and FTP/FTPS sessions\n"
        "in one window. Everything else is set in the program's own windows."));
    // Own options rather than addHelpOption(): Qt's --help-all would list
    // toolkit options that this program refuses.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and exits."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and exits."));
    // "-platform" is one unknown word, not eight unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(help);
    parser.addOption(version);

    CommandLineOutcome outcome;
    // Fills the shared outcome and returns a copy, so each refusal below is a single return with
    // exit code 2.
    const auto refuse = [&](const QString& why) {
        outcome.start_gui = false;
        outcome.exit_code = 2;
        outcome.err = "tovarin: " + why.toStdString() +
                      "\nTry 'tovarin --help' for more information.\n";
        return outcome;
    };
    // parse() only reports a failure, while process() would print the message and end the program
    // itself.
    if (!parser.parse(args)) return refuse(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument '%1'.")
                          .arg(parser.positionalArguments().constFirst()));
    // Comes after the refusals, so "--help extra" is an error, and before the version, so "--help
    // --version" shows only the help.
    if (parser.isSet(help)) {
        outcome.start_gui = false;
        // Parsed before any QCoreApplication exists, so Qt cannot know the name.
        outcome.out = parser.helpText()
                          .replace(QStringLiteral("<executable_name>"), QStringLiteral("tovarin"))
                          .toStdString();
        return outcome;
    }
    if (parser.isSet(version)) {
        outcome.start_gui = false;
        outcome.out = std::string("tovarin ") + TOVARIN_VERSION + "\n";
        return outcome;
    }
    return outcome;
}
