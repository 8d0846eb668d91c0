#pragma once

#include <QStringList>

class QTextStream;
class ServerDatabase;
struct ServerSettings;

// The operator's commands on the service's database, run from the command
// line while the service is stopped or running (SQLite serialises writers).
class AdminCommands
{
public:
    // Names and arguments, for the usage text.
    static QString usage();
    static bool isCommand(const QString &name);
    // True for a command that only reads the database.
    static bool isReadOnly(const QString &name);
    // Runs one command; `arguments` excludes the command name. Returns the
    // process exit status; success prints one line on `out`, failure names
    // its reason on `err`. A password never appears on either stream.
    static int run(ServerDatabase &db, const ServerSettings &settings, const QString &dataFolder, const QString &command,
                   const QStringList &arguments, QTextStream &out, QTextStream &err);
};
