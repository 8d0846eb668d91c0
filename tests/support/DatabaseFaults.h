#pragma once

#include <QString>
#include <QStringList>

// Faults planted in a client's own database file while the client is
// stopped: triggers on its tables count every row written, changed or
// removed, remember what each one was, and make one chosen operation
// vanish without an error, as a write that never reached the disk.
class DatabaseFaults
{
public:
    // The tables whose row operations are counted.
    static QStringList tables();

    // Counts every row operation from now on, numbered from 0, and skips
    // the one numbered failAt (none when failAt is negative). Replaces any
    // earlier installation. Empty on success, else what went wrong.
    static QString install(const QString &databaseFile, int failAt);
    // How many row operations ran since install, or -1 when none is installed.
    static int operations(const QString &databaseFile);
    // What operation number n was ("INSERT files /a.txt"), or empty.
    static QString operation(const QString &databaseFile, int n);
    // Takes the triggers and their tables out again. Empty on success.
    static QString remove(const QString &databaseFile);
};
