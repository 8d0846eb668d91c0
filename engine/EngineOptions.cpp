/*
 * Parses the engine's command line into a fresh EngineOptions and returns the first problem found
 * as text, or an empty string once every required value is present.
 */
#include "EngineOptions.h"

QString EngineOptions::parse(const QStringList &arguments, EngineOptions &options)
{
    // Resetting first keeps fields left from an earlier call out of this result.
    options = EngineOptions();
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Points at the field that a value-taking flag fills; it stays null for the two switches,
        // which take no value.
        QString *value = nullptr;
        if (argument == QLatin1String("--config"))
            value = &options.configFile;
        else if (argument == QLatin1String("--folder"))
            value = &options.folder;
        else if (argument == QLatin1String("--user"))
            value = &options.user;
        else if (argument == QLatin1String("--password-stdin"))
            options.passwordFromStdin = true;
        else if (argument == QLatin1String("--lan"))
            options.lan = true;
        else
            return QStringLiteral("unknown argument %1").arg(argument);
        if (value) {
            // An empty following argument counts as missing, so "--folder ''" is refused rather
            // than stored.
            if (i + 1 >= arguments.size() || arguments.at(i + 1).isEmpty())
                return QStringLiteral("%1 needs a value").arg(argument);
            // Empty values are refused above, so a non-empty field here can only come from an
            // earlier use of the same flag.
            if (!value->isEmpty())
                return QStringLiteral("%1 given twice").arg(argument);
            *value = arguments.at(++i);
        }
    }
    if (options.configFile.isEmpty())
        return QStringLiteral("--config is required");
    if (options.folder.isEmpty())
        return QStringLiteral("--folder is required");
    if (options.user.isEmpty())
        return QStringLiteral("--user is required");
    return QString();
}
