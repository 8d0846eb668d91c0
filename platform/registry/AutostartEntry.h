#pragma once

#include <QString>

// The XDG autostart entry kept in step with a value of the current user's
// Run key, so that autostart works on a Linux desktop too.
class AutostartEntry
{
public:
    // The entry's file for a Run value of that name; empty when the
    // process has no configuration folder of its own.
    static QString path(const QString &valueName);

    // Writes the entry that runs the command, or removes it when the
    // command is empty.
    static void update(const QString &valueName, const QString &command);
};
