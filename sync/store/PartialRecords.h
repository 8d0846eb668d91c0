#pragma once

#include <QString>
#include <QtGlobal>

// Which file the engine made at each partial download's name: its device,
// inode and birth time (0 where the file system keeps none; with it an inode
// freed and given to a new file does not pass for the old one), kept in the
// preferences table so a partial still resumes after a restart, while a
// file put at that name by anyone else never does.
class PartialRecords
{
public:
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 bornNs = 0;
    };

    static void remember(const QString &partialPath, const Identity &identity);
    static bool isRemembered(const QString &partialPath, const Identity &identity);
    // The partial left its name: placed, removed or found to be another file.
    static void forget(const QString &partialPath);

    PartialRecords() = delete;
};
