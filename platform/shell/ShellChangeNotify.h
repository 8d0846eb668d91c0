#pragma once

#include "WindowsBase.h"

#include <QList>
#include <QString>

// The shell's change notification: tells the file manager that an item
// changed, so it asks again for the item's overlay. Here each
// notification is appended to a journal of the user's own below the
// platform root, which tests (and a file manager of ours) read.

typedef const void *LPCVOID;

constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
constexpr UINT SHCNF_PATHA = 0x0001;
constexpr UINT SHCNF_PATHW = 0x0005;

// item1 is a NUL-terminated path: ANSI code page bytes for SHCNF_PATHA,
// UTF-16 for SHCNF_PATHW. Other flags are not recorded.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

namespace ShellChangeJournal {

// The journal keeps at most this many bytes; older lines are dropped.
inline constexpr qint64 kMaxBytes = 1024 * 1024;

struct Entry {
    LONG eventId = 0;
    UINT flags = 0;
    QString path;
};

QString path();
// Every notification still in the journal, oldest first.
QList<Entry> read();
void clear();

} // namespace ShellChangeJournal
