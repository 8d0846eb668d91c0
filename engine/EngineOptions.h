#pragma once

#include <QString>
#include <QStringList>

// The command line of kelvo-engine:
//     kelvo-engine --config INI --folder DIR --user NAME [--password-stdin] [--lan]
struct EngineOptions
{
    QString configFile;
    QString folder;
    QString user;
    bool passwordFromStdin = false;
    bool lan = false;

    // Empty when the arguments (without the program name) are usable, else what is wrong.
    static QString parse(const QStringList &arguments, EngineOptions &options);
};
