#include "AdminCommands.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"
#include "ServiceHost.h"
#include "SignalWatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <sys/stat.h>

int main(int argc, char *argv[])
{
    // Keys, tokens' digests and contents are the owner's alone.
    umask(077);
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{type} %{message}"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvo-server"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QCommandLineParser parser;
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
    parser.process(app);

    if (!parser.isSet(dataOption)) {
        err << "kelvo-server: --data DIR is required\n";
        return 2;
    }
    ServerSettings settings;
    QString error;
    if (parser.isSet(configOption) && !settings.load(parser.value(configOption), &error)) {
        err << "kelvo-server: " << error << '\n';
        return 2;
    }
    if (parser.isSet(listenOption)) {
        settings.listenAddress = QHostAddress(parser.value(listenOption));
        if (settings.listenAddress.isNull()) {
            err << "kelvo-server: invalid listen address\n";
            return 2;
        }
    }
    if (parser.isSet(plainOption))
        settings.plainEnabled = true;

    const QString folder = QDir(parser.value(dataOption)).absolutePath();
    if (!QDir().mkpath(folder)) {
        err << "kelvo-server: cannot create " << folder << '\n';
        return 1;
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) {
        if (!AdminCommands::isCommand(positional.first())) {
            err << "kelvo-server: unknown command " << positional.first() << "\nCommands:\n" << AdminCommands::usage();
            return 2;
        }
        ServerDatabase db;
        if (!db.open(QDir(folder).filePath(QLatin1String(ServiceHost::kDatabaseFile)), &error)) {
            err << "kelvo-server: " << error << '\n';
            return 1;
        }
        return AdminCommands::run(db, settings, positional.first(), positional.mid(1), out, err);
    }

    ServiceHost host(folder, settings);
    if (!host.start(&error)) {
        err << "kelvo-server: " << error << '\n';
        return 1;
    }
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, &app, [&](int number) {
        qInfo("kelvo-server: signal %d, shutting down", number);
        host.stop();
        app.quit();
    });
    qInfo("kelvo-server: serving %s", qPrintable(folder));
    return app.exec();
}
