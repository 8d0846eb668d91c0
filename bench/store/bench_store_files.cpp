// Inserts and looks up rows of the files table through FilesAccess, then
// runs the same statements through the sqlite3 tool on a database file set
// up the same way (WAL, NORMAL synchronisation, one transaction per row),
// and prints both times and their ratio.
#include "DataAccess.h"
#include "FilesAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

// With no argument this many rows are used; main clamps an argument to 1..kMaxRows with qBound, so
// "abc" (toInt gives 0) runs 1 row and 5000000 runs kMaxRows.
constexpr int kDefaultRows = 100000;
constexpr int kMaxRows = 1000000;
// Each sqlite3 run gets this many milliseconds before runTool kills it and reports -1.
constexpr int kToolTimeoutMs = 600000;

// Puts 100 consecutive rows in each folder, so row 250 becomes "/folder2/file250.txt"; every row
// gets its own path, so each insert adds a new primary key.
QString pathOf(int row)
{
    return QStringLiteral("/folder%1/file%2.txt").arg(row / 100).arg(row);
}

// Writes the row number as 40 hexadecimal digits padded with zeros, so row 255 gives 38 zeros
// followed by "ff".
QString sha1Of(int row)
{
    return QStringLiteral("%1").arg(row, 40, 16, QLatin1Char('0'));
}

// Turns text into an SQL string literal by doubling each single quote and wrapping the result in
// quotes, so it's becomes 'it''s'; every value put into the scripts goes through here.
QString quoted(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// Returns the milliseconds the tool took for the script, or -1.
qint64 runTool(const QString &database, const QString &script)
{
    // The script is fed as standard input and the printed SELECT results go to the null device, so
    // no output pipe fills up or has to be read.
    QProcess tool;
    tool.setStandardInputFile(script);
    tool.setStandardOutputFile(QProcess::nullDevice());
    // The clock starts before the process does, so the time includes launching sqlite3 and opening
    // the database as well as running the script.
    QElapsedTimer timer;
    timer.start();
    tool.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), database});
    if (!tool.waitForFinished(kToolTimeoutMs)) {
        tool.kill();
        tool.waitForFinished();
        return -1;
    }
    // Only a normal exit with code 0 counts as success; otherwise the tool's error output is
    // printed.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        fprintf(stderr, "sqlite3 failed: %s\n", tool.readAllStandardError().constData());
        return -1;
    }
    return timer.elapsed();
}

// Returns false if the file cannot be opened or the write fails; the QFile closes when it goes out
// of scope, before any tool run reads the script.
bool writeScript(const QString &fileName, const QString &text)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(text.toUtf8()) >= 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? qBound(1, QString::fromLocal8Bit(argv[1]).toInt(), kMaxRows) : kDefaultRows;
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) {
        fprintf(stderr, "sqlite3 is not installed\n");
        return 1;
    }

    // The FilesAccess side runs one insertTreeItem call per row, and then one getTreeItem call per
    // row.
    FilesAccess files;
    QElapsedTimer timer;
    timer.start();
    for (int row = 0; row < rows; ++row) {
        TreeItem item;
        item.setPath(pathOf(row));
        item.setSha1(sha1Of(row));
        item.setSize(row);
        item.setMtime(1700000000 + row);
        item.setRevision(row);
        files.insertTreeItem(item);
    }
    const qint64 ownInsert = timer.restart();
    int found = 0;
    for (int row = 0; row < rows; ++row) {
        TreeItem item;
        found += files.getTreeItem(pathOf(row), item) ? 1 : 0;
    }
    const qint64 ownLookup = timer.elapsed();
    // Every path was inserted, so fewer hits than rows stops the run before the sqlite3 baseline
    // is built.
    if (found != rows) {
        fprintf(stderr, "FilesAccess found %d of %d rows\n", found, rows);
        return 1;
    }

    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    const QString database = scratch.filePath(QStringLiteral("baseline.db"));
    QString setup;
    // WAL mode is stored in the database file, so it persists for later tool runs; synchronous is
    // a per-connection setting, so it is set again at the top of the insert script.
    QTextStream(&setup) << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
                        << "CREATE TABLE IF NOT EXISTS files (filePath varchar(1024) COLLATE NOCASE,size integer, mtime integer, "
                           "revision integer, sha1 char(60), is_folder boolean, primary key (filePath));\n";
    QString inserts = QStringLiteral("PRAGMA synchronous=NORMAL;\n");
    QString lookups;
    for (int row = 0; row < rows; ++row) {
        // No BEGIN surrounds these statements, so sqlite3 commits each INSERT in a transaction of
        // its own; %2 fills both size and revision with the row number.
        inserts += QStringLiteral("INSERT OR REPLACE INTO files (filepath, size, mtime, sha1, revision, is_folder) VALUES "
                                  "(%1, %2, %3, %4, %2,'false');\n")
                       .arg(quoted(pathOf(row)))
                       .arg(row)
                       .arg(1700000000 + row)
                       .arg(quoted(sha1Of(row)));
        lookups += QStringLiteral("SELECT filePath, size, mtime, revision,sha1, is_folder FROM files WHERE filePath = %1;\n")
                       .arg(quoted(pathOf(row)));
    }
    const QString setupScript = scratch.filePath(QStringLiteral("setup.sql"));
    const QString insertScript = scratch.filePath(QStringLiteral("insert.sql"));
    const QString lookupScript = scratch.filePath(QStringLiteral("lookup.sql"));
    // All three scripts are written before any tool run; a failed write ends the run with 1.
    if (!writeScript(setupScript, setup) || !writeScript(insertScript, inserts) || !writeScript(lookupScript, lookups))
        return 1;
    // The setup run's time is discarded; the insert run must come before the lookup run so the
    // SELECTs find their rows.
    if (runTool(database, setupScript) < 0)
        return 1;
    const qint64 toolInsert = runTool(database, insertScript);
    const qint64 toolLookup = runTool(database, lookupScript);
    if (toolInsert < 0 || toolLookup < 0)
        return 1;

    // Above 1 means FilesAccess was slower: 1500 ms against 1000 ms gives 1.50; a tool time of 0
    // gives 0 rather than a division by zero.
    auto ratio = [](qint64 own, qint64 tool) { return tool > 0 ? double(own) / double(tool) : 0.0; };
    printf("rows %d\n", rows);
    printf("insert  FilesAccess %lld ms  sqlite3 %lld ms  ratio %.2f\n", ownInsert, toolInsert, ratio(ownInsert, toolInsert));
    printf("lookup  FilesAccess %lld ms  sqlite3 %lld ms  ratio %.2f\n", ownLookup, toolLookup, ratio(ownLookup, toolLookup));
    return 0;
}
