/*
 * Entry point for the service binary. It parses the command line, loads optional INI settings and
 * applies the --listen and --plain overrides. It then either runs one admin command against an
 * existing database, or prepares the data folder and runs ServiceHost until a termination signal.
 * Usage errors exit with 2 and runtime failures with 1.
 */
#include "AdminCommands.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"
#include "ServiceHost.h"
#include "SignalWatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <sys/stat.h>

int main(int argc, char *argv[])
{
    // Keys, tokens' digests and contents are the owner's alone.
    umask(077);
    // Prefixes every log line with a millisecond timestamp and the message type.
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{type} %{message}"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvo-server"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QCommandLineParser parser;
    // Puts the admin commands' usage into the --help text.
    parser.setApplicationDescription(QStringLiteral("Kelvo reference service.\n\nCommands:\n") + AdminCommands::usage());
    parser.addHelpOption();
    const QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("Data folder (required)."), QStringLiteral("DIR"));
    const QCommandLineOption configOption(QStringLiteral("config"), QStringLiteral("INI file with settings."), QStringLiteral("FILE"));
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                          QStringLiteral("ADDRESS"));
    const QCommandLineOption plainOption(QStringLiteral("plain"),
                                         QStringLiteral("Also serve the API over plain TCP (tokens travel in the clear)."));
    parser.addOptions({dataOption, configOption, listenOption, plainOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("Optional command; without one the service runs."));
    // A command's arguments may start with '-' (a negative number is still a number to refuse).
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // process() exits by itself on --help or an unknown option.
    parser.process(app);

    if (!parser.isSet(dataOption)) {
        err << "kelvo-server: --data DIR is required\n";
        return 2;
    }
    ServerSettings settings;
    QString error;
    QStringList warnings;
    // A config that fails to load is fatal; warnings are printed and startup continues.
    if (parser.isSet(configOption) && !settings.load(parser.value(configOption), &error, &warnings)) {
        err << "kelvo-server: " << error << '\n';
        return 2;
    }
    for (const QString &warning : std::as_const(warnings))
        err << "kelvo-server: warning: " << warning << '\n';
    // Flushed so the warnings appear before any log output.
    err.flush();
    if (parser.isSet(listenOption)) {
        // Overrides the INI setting; an unparsable string yields a null address, which is refused.
        settings.listenAddress = QHostAddress(parser.value(listenOption));
        if (settings.listenAddress.isNull()) {
            err << "kelvo-server: invalid listen address\n";
            return 2;
        }
    }
    if (parser.isSet(plainOption))
        settings.plainEnabled = true;

    // Made absolute so later messages and ServiceHost see the full path.
    const QString folder = QDir(parser.value(dataOption)).absolutePath();
    const QString databaseFile = QDir(folder).filePath(QLatin1String(ServiceHost::kDatabaseFile));
    // The first positional argument is the command; the rest are its arguments.
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) {
        const QString command = positional.first();
        if (!AdminCommands::isCommand(command)) {
            err << "kelvo-server: unknown command " << command << "\nCommands:\n" << AdminCommands::usage();
            return 2;
        }
        // A mistyped folder must not quietly become a new, empty service.
        if (!QFileInfo(databaseFile).isFile()) {
            err << "kelvo-server: no database in " << folder << " (check --data; the service makes it on its first start)\n";
            return 1;
        }
        // Read-only commands skip both writability checks.
        if (!AdminCommands::isReadOnly(command)) {
            if (!QFileInfo(databaseFile).isWritable()) {
                err << "kelvo-server: the database " << databaseFile << " is read-only\n";
                return 1;
            }
            if (!QFileInfo(folder).isWritable()) {
                err << "kelvo-server: cannot write in " << folder << " (the database keeps its journal there)\n";
                return 1;
            }
        }
        ServerDatabase db;
        if (!db.open(databaseFile, &error)) {
            err << "kelvo-server: cannot open the database " << databaseFile << ": " << error << '\n';
            return 1;
        }
        // The command's own result becomes the exit code; the service is not started.
        return AdminCommands::run(db, settings, folder, command, positional.mid(1), out, err);
    }

    // A new folder is the owner's alone (umask 077); an existing one keeps
    // the mode its owner gave it.
    const QFileInfo info(folder);
    // mkpath creates any missing parents too, with modes limited by the umask.
    if (!info.exists() && !QDir().mkpath(folder)) {
        err << "kelvo-server: cannot create " << folder << '\n';
        return 1;
    }
    if (!QFileInfo(folder).isDir()) {
        err << "kelvo-server: " << folder << " is not a folder\n";
        return 1;
    }
    // Only warns, and only for a folder that already existed, when group or others have read
    // permission.
    if (info.exists() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        err << "kelvo-server: warning: others can read " << folder << "; it holds the service's keys and contents\n";
    if (!QFileInfo(folder).isWritable()) {
        err << "kelvo-server: cannot write in " << folder << '\n';
        return 1;
    }
    err.flush();

    ServiceHost host(folder, settings);
    if (!host.start(&error)) {
        err << "kelvo-server: " << error << '\n';
        return 1;
    }
    SignalWatcher watcher;
    // On a termination signal, the host is stopped before the event loop quits, so app.exec()
    // returns only after stop().
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, &app, [&](int number) {
        qInfo("kelvo-server: signal %d, shutting down", number);
        host.stop();
        app.quit();
    });
    qInfo("kelvo-server: serving %s", qPrintable(folder));
    return app.exec();
}
