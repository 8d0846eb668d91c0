/*
 * Mirrors a named startup command as an XDG autostart .desktop file. path() maps the name to a
 * file under the configuration folder. update() writes a freshly quoted entry there or deletes the
 * file.
 */
#include "AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString configFolder()
{
    // XDG_CONFIG_HOME is preferred, then HOME/.config; with neither set the result is empty and no
    // entry is made.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty())
        return config;
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/.config");
}

// Two escaping layers: backslashes inside double quotes for the Exec rules, then doubled
// backslashes for the desktop string escapes and %% for field codes. Example: a"b becomes "a\"b",
// then "a\\"b".
QString desktopExecQuoted(const QString &command)
{
    QString quoted;
    for (const QChar c : command) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The desktop file's own string escapes come on top of the Exec quoting.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

} // namespace

QString AutostartEntry::path(const QString &valueName)
{
    QString base;
    // Names are lowercased and other characters become underscores, so "My App" and "my_app" share
    // one file.
    for (const QChar c : valueName.toLower()) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c.isDigit()
            || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.');
        base += plain ? c : QLatin1Char('_');
    }
    // An underscore goes in front of an empty name or one starting with a dot, so the file is
    // never nameless or hidden.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')))
        base.prepend(QLatin1Char('_'));
    const QString config = configFolder();
    if (config.isEmpty())
        return {};
    return config + QStringLiteral("/autostart/") + base + QStringLiteral(".desktop");
}

void AutostartEntry::update(const QString &valueName, const QString &command)
{
    const QString file = path(valueName);
    if (file.isEmpty())
        return;
    if (command.isEmpty()) {
        QFile::remove(file);
        return;
    }
    QString exec;
    // A command starting with a quote is taken as already quoted; only its percent signs are
    // doubled.
    if (command.startsWith(QLatin1Char('"')))
        exec = QString(command).replace(QLatin1Char('%'), QStringLiteral("%%"));
    else
        exec = desktopExecQuoted(command);
    QString name = valueName;
    // Line breaks are removed so neither value can start a new key line.
    name.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    exec.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(name, exec);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    // Failure is silent; the old entry, if any, stays as it was.
    if (out.open(QIODevice::WriteOnly)) {
        out.write(text.toUtf8());
        out.commit();
    }
}
