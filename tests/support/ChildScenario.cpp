/*
 * Starts the test program again as a child process for one named case and passes results back as
 * "name=value" lines on standard output. run lays the given variables over the current environment
 * and waits for the child. If the child runs past the timeout it is killed, and every output line
 * is then parsed into a map. report writes such lines from the child's side and flushes each one
 * at once.
 */
#include "ChildScenario.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

namespace {

const QString kOption = QStringLiteral("--child");

} // namespace

QString ChildScenario::requested(const QStringList &arguments)
{
    // Only the argument right after "--child" names the case; "--child" as the last argument gives
    // an empty string, which callers treat as no case.
    const qsizetype at = arguments.indexOf(kOption);
    if (at < 0 || at + 1 >= arguments.size())
        return {};
    return arguments.at(at + 1);
}

ChildScenario::Result ChildScenario::run(const QString &scenario, const QMap<QString, QString> &environment,
                                         int timeoutMs, const QString &program)
{
    QProcess child;
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        childEnvironment.insert(it.key(), it.value());
    child.setProcessEnvironment(childEnvironment);
    child.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, {kOption, scenario});
    Result result;
    // On timeout the child is killed and waited for again so its output can still be read;
    // finished then stays false and exitCode stays -1.
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished(timeoutMs);
    } else {
        result.finished = true;
        result.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    }
    const QStringList lines =
        QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines)
        result.values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    result.diagnostics = QString::fromUtf8(child.readAllStandardError());
    return result;
}

void ChildScenario::report(const QString &name, const QString &value)
{
    std::fputs(qPrintable(name + QLatin1Char('=') + value + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void ChildScenario::report(const QString &name, bool value)
{
    report(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}
