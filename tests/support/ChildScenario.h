#pragma once

#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs one case of a test program in a process of its own: the program
// started again with "--child <scenario>". Cases that depend on a
// process-wide singleton (the database, the API connection, the sync root)
// get a fresh one this way, so no case depends on the order of the others.
//
// The program's main hands such a start to its child code:
//     if (const QString s = ChildScenario::requested(arguments); !s.isEmpty())
//         return runChild(s);
// and the child reports what it saw with ChildScenario::report(name, value).
class ChildScenario
{
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    struct Result {
        bool finished = false; // ended by itself within the time
        int exitCode = -1;     // -1 after a crash
        QMap<QString, QString> values;
        QString diagnostics; // its standard error
    };

    // The scenario named on the command line, or empty.
    static QString requested(const QStringList &arguments);
    // Starts this program (or the copy of it at program) as a child for that
    // scenario, with the given environment changes on top of this
    // process's own, and waits.
    static Result run(const QString &scenario, const QMap<QString, QString> &environment = {},
                      int timeoutMs = kDefaultTimeoutMs, const QString &program = QString());
    // One "name=value" line on standard output, flushed at once, so a child
    // that dies later still has told what it saw.
    static void report(const QString &name, const QString &value);
    static void report(const QString &name, bool value);
};
