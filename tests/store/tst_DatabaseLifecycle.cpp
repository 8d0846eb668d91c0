/*
 * Tests how the database starts, moves from its earlier folder, fails and resets, running each
 * case in a fresh child process. main hands control to runChild when ChildScenario::requested
 * finds a scenario. Otherwise it runs the test slots, which call runScenario with XDG_CONFIG_HOME
 * and XDG_DATA_HOME set below one temporary folder. Each slot then compares the child's printed
 * values and diagnostics with what it expects. kFailureValues holds the answer every table
 * operation gives on an unusable database, and each answer is checked both from the child's main
 * thread and under the "thread." prefix from a second thread.
 */
#include "ChildScenario.h"
#include "DataAccess.h"
#include "FileStateCacher.h"
#include "FilesAccess.h"
#include "Preferences.h"
#include "TaskCacher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QSemaphore>
#include <QThread>

#include <cstdio>

// The database opens once per process, so each start, failure and reset
// runs in a child process of its own: this program started again with
// "--child <scenario>", in a settings folder that the test chose. The child
// prints one "name=value" line per observation.
namespace {

// Upper limit for each child run, in milliseconds.
constexpr int kChildTimeoutMs = 30000;
// Written over the database file in the not-a-database scenario; afterwards fileUnchanged compares
// the file with these bytes.
const QByteArray kNotADatabase = "this is not a database file, only some text\n";

// Booleans are printed as the words true and false, so the parent can compare them as text.
QString answer(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Gives the table names, sorted and joined by commas (a fresh database gives
// "files,filestate,preferences,tasks"), or "<failed>" when the query cannot run on an unusable
// connection.
QString tableNames()
{
    QSqlQuery query(DataAccess::instance()->database());
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")))
        return QStringLiteral("<failed>");
    QStringList names;
    while (query.next())
        names << query.value(0).toString();
    return names.join(QLatin1Char(','));
}

QString pragma(const QString &name)
{
    QSqlQuery query(DataAccess::instance()->database());
    if (!query.exec(QStringLiteral("PRAGMA %1").arg(name)) || !query.next())
        return QStringLiteral("<failed>");
    return query.value(0).toString();
}

// What every table class gives back; on a database that is not usable each
// answer is its failure value and nothing is written.
void printOperations(QTextStream &out, const QString &prefix)
{
    Preferences preferences;
    FilesAccess files;
    TaskCacher tasks;
    FileStateCacher marks;
    QString token, secret;
    TreeItem item;
    item.setPath(QStringLiteral("/new"));
    item.setRevision(7);
    // A working table would then report 7 as the last revision and find /new, and the "/dir" entry
    // below would make isFolder true.
    files.insertTreeItem(item);
    TreeItem folder;
    folder.setPath(QStringLiteral("/dir"));
    folder.setIsFolder(true);
    files.insertTreeItem(folder);
    marks.insert(QStringList{QStringLiteral("/new")});
    // On a working table the task id would read back as 5, against the failure value of 0.
    tasks.setCacheTaskId(QStringLiteral("abc"), 5);
    // Every write differs from the default, so that a read can tell a working table from a failing one.
    preferences.setDisplayPrompt(false);
    preferences.setScreenShortcutHotkey(QStringLiteral("Ctrl+X"));
    preferences.setAccountToken(QStringLiteral("t"), QStringLiteral("s"));
    out << prefix << "setPreference=" << answer(preferences.setUserName(QStringLiteral("me"))) << '\n'
        << prefix << "displayPrompt=" << answer(preferences.getDisplayPrompt()) << '\n'
        << prefix << "hotkey=" << preferences.getScreenShortcutHotkey() << '\n'
        << prefix << "accountToken=" << answer(preferences.getAccountToken(token, secret)) << '\n'
        << prefix << "getTreeItem=" << answer(files.getTreeItem(QStringLiteral("/new"), item)) << '\n'
        << prefix << "lastRevision=" << files.getLastRevision() << '\n'
        << prefix << "folderItems=" << files.getFolderTreeItems(QStringLiteral("/")).size() << '\n'
        << prefix << "taskId=" << tasks.getCacheTaskId(QStringLiteral("abc")) << '\n'
        << prefix << "hashExists=" << answer(files.IsTreeItemExists(QStringLiteral(""))) << '\n'
        << prefix << "byHash=" << files.getTreeItemByHash(QStringLiteral("")).size() << '\n'
        << prefix << "pathByHash=" << answer(files.getTreeItem(QStringLiteral(""), token)) << '\n'
        << prefix << "folderFiles=" << files.getFolderFiles(QStringLiteral("/")).size() << '\n'
        << prefix << "byRevision=" << files.getTreeItemByRevision(-1).size() << '\n'
        << prefix << "isFolder=" << answer(files.isFolder(QStringLiteral("/dir"))) << '\n';
}

// Runs the same operations on a new thread, so a connection opened in a thread of its own is
// covered too. The output is gathered in a string and written only after the thread has ended, so
// its lines never mix with the main thread's.
void printOperationsFromAnotherThread(QTextStream &out)
{
    QString text;
    QThread *thread = QThread::create([&text] {
        QTextStream threadOut(&text);
        printOperations(threadOut, QStringLiteral("thread."));
    });
    thread->start();
    thread->wait();
    delete thread;
    out << text;
}

int runChild(const QString &scenario)
{
    QTextStream out(stdout);
    // Both folders are printed first so the parent can check where the data folder lies and can
    // move files into the legacy folder between runs.
    const QString folder = DataAccess::dataFolderPath();
    const QString file = folder + QStringLiteral("/kelvo.db");
    out << "folder=" << folder << '\n';
    out << "legacy=" << DataAccess::legacyDataFolderPath() << '\n';

    if (scenario == QLatin1String("not-a-database")) {
        QDir().mkpath(folder);
        QFile garbage(file);
        // Exit code 2 tells the parent that the setup failed; every test expects 0.
        if (!garbage.open(QIODevice::WriteOnly) || garbage.write(kNotADatabase) != kNotADatabase.size())
            return 2;
        garbage.close();
    } else if (scenario == QLatin1String("folder-blocked")) {
        // A plain file where a parent folder belongs: the data folder cannot be made.
        const QString parent = QFileInfo(folder).path();
        // The grandparent is made so that opening the parent path for writing creates an empty
        // file there.
        QDir().mkpath(QFileInfo(parent).path());
        QFile blocker(parent);
        if (!blocker.open(QIODevice::WriteOnly))
            return 2;
    }

    // The first instance() call opens the database, so every setup above must come before it.
    DataAccess::instance();
    out << "exists=" << answer(QFileInfo(file).isFile()) << '\n';
    // True while a database file is still in the legacy folder; after a move the parent expects
    // false.
    out << "legacyLeft=" << answer(QFileInfo::exists(DataAccess::legacyDataFolderPath() + QStringLiteral("/kelvo.db")))
        << '\n';
    out << "tables=" << tableNames() << '\n';

    if (scenario == QLatin1String("fresh")) {
        out << "journal=" << pragma(QStringLiteral("journal_mode")) << '\n';
        out << "synchronous=" << pragma(QStringLiteral("synchronous")) << '\n';
        // These rows are written so that a later restart child in the same folder can read them
        // back.
        Preferences().setUserName(QStringLiteral("kept"));
        TreeItem item;
        item.setPath(QStringLiteral("/kept"));
        FilesAccess().insertTreeItem(item);
    } else if (scenario == QLatin1String("restart")) {
        TreeItem item;
        out << "userName=" << Preferences().getUserName() << '\n';
        out << "keptRow=" << answer(FilesAccess().getTreeItem(QStringLiteral("/kept"), item)) << '\n';
    } else if (scenario == QLatin1String("reset")) {
        // Another thread keeps its connection open across the reset, as the
        // worker does; SQLite then leaves the log in place at the close, so
        // only the reset itself can remove it.
        QSemaphore opened, resetDone;
        // The thread opens its connection with a read, signals opened, then waits on resetDone, so
        // its connection stays open until the reset has run.
        QThread *thread = QThread::create([&opened, &resetDone] {
            FilesAccess().getLastRevision();
            opened.release();
            resetDone.acquire();
        });
        thread->start();
        opened.acquire();
        QSqlQuery query(DataAccess::instance()->database());
        // Dropping two tables leaves the reset to deal with a database whose tables are partly
        // gone.
        query.exec(QStringLiteral("DROP TABLE files"));
        query.exec(QStringLiteral("DROP TABLE tasks"));
        // Ends the statement so it no longer holds the database while the log and the reset are
        // checked.
        query.finish();
        out << "logBeforeReset=" << answer(QFileInfo::exists(file + QStringLiteral("-wal"))) << '\n';
        Preferences::resetDatabase();
        out << "existsAfterReset=" << answer(QFileInfo::exists(file)) << '\n';
        out << "logAfterReset=" << answer(QFileInfo::exists(file + QStringLiteral("-wal"))) << '\n';
        resetDone.release();
        thread->wait();
        delete thread;
        // After the reset every operation is expected to give its failure value, in both threads,
        // and recreated shows that none of them made a new file.
        printOperations(out, QString());
        printOperationsFromAnotherThread(out);
        out << "recreated=" << answer(QFileInfo::exists(file)) << '\n';
    } else {
        // Covers the not-a-database and folder-blocked scenarios. fileUnchanged is printed only
        // when the file can be opened, which it cannot be when the folder was blocked.
        printOperations(out, QString());
        printOperationsFromAnotherThread(out);
        QFile kept(file);
        if (kept.open(QIODevice::ReadOnly))
            out << "fileUnchanged=" << answer(kept.readAll() == kNotADatabase) << '\n';
    }
    out.flush();
    return 0;
}

// The settings and the data folder of a child both lie below the one folder.
ChildScenario::Result runScenario(const QString &scenario, const QString &home)
{
    // The two variables set the settings folder and the data folder; the result holds the child's
    // exit code, its name=value pairs and its diagnostic text.
    return ChildScenario::run(scenario,
                              {{QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config")},
                               {QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data")}},
                              kChildTimeoutMs);
}

// The answer printOperations gives for each key when nothing can be read or written. Each one
// differs from what the writes in printOperations set, for example displayPrompt true against the
// false that was written, and hotkey "Ctrl+Alt+Q" against "Ctrl+X".
const QMap<QString, QString> kFailureValues = {
    {QStringLiteral("setPreference"), QStringLiteral("false")},
    {QStringLiteral("displayPrompt"), QStringLiteral("true")},
    {QStringLiteral("hotkey"), QStringLiteral("Ctrl+Alt+Q")},
    {QStringLiteral("accountToken"), QStringLiteral("false")},
    {QStringLiteral("getTreeItem"), QStringLiteral("false")},
    {QStringLiteral("lastRevision"), QStringLiteral("0")},
    {QStringLiteral("folderItems"), QStringLiteral("0")},
    {QStringLiteral("taskId"), QStringLiteral("0")},
    {QStringLiteral("hashExists"), QStringLiteral("false")},
    {QStringLiteral("byHash"), QStringLiteral("0")},
    {QStringLiteral("pathByHash"), QStringLiteral("false")},
    {QStringLiteral("folderFiles"), QStringLiteral("0")},
    {QStringLiteral("byRevision"), QStringLiteral("0")},
    {QStringLiteral("isFolder"), QStringLiteral("false")},
};

} // namespace

class tst_DatabaseLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void freshStartThenRestart();
    void databaseInTheEarlierPlaceMoved();
    void unusableDatabase_data();
    void unusableDatabase();
    void resetWithMissingTables();
};

// The first child makes the database and checks its folder, tables, WAL journal and synchronous
// level, with no diagnostics. The second child, using the same folders, must read back the rows
// the first one stored.
void tst_DatabaseLifecycle::freshStartThenRestart()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const ChildScenario::Result first = runScenario(QStringLiteral("fresh"), config.path());
    QCOMPARE(first.exitCode, 0);
    QVERIFY(first.values.value(QStringLiteral("folder")).startsWith(config.path() + QStringLiteral("/data/")));
    QVERIFY(first.values.value(QStringLiteral("folder")).endsWith(QStringLiteral("/KELVO")));
    QCOMPARE(first.values.value(QStringLiteral("exists")), QStringLiteral("true"));
    QCOMPARE(first.values.value(QStringLiteral("tables")), QStringLiteral("files,filestate,preferences,tasks"));
    QCOMPARE(first.values.value(QStringLiteral("journal")), QStringLiteral("wal"));
    QCOMPARE(first.values.value(QStringLiteral("synchronous")), QStringLiteral("1"));
    QVERIFY2(first.diagnostics.isEmpty(), qPrintable(first.diagnostics));

    const ChildScenario::Result second = runScenario(QStringLiteral("restart"), config.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.values.value(QStringLiteral("userName")), QStringLiteral("kept"));
    QCOMPARE(second.values.value(QStringLiteral("keptRow")), QStringLiteral("true"));
}

void tst_DatabaseLifecycle::databaseInTheEarlierPlaceMoved()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const ChildScenario::Result first = runScenario(QStringLiteral("fresh"), home.path());
    QCOMPARE(first.exitCode, 0);
    const QString folder = first.values.value(QStringLiteral("folder"));
    const QString legacy = first.values.value(QStringLiteral("legacy"));
    QVERIFY(legacy.startsWith(home.path() + QStringLiteral("/config/")));
    QVERIFY(QDir().mkpath(legacy));
    // The database goes to the legacy folder together with any -wal and -shm files. Only the files
    // that exist are moved, since the log files may be gone after a clean close.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        const QString name = QStringLiteral("/kelvo.db") + suffix;
        if (QFileInfo::exists(folder + name))
            QVERIFY(QFile::rename(folder + name, legacy + name));
    }

    const ChildScenario::Result second = runScenario(QStringLiteral("restart"), home.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.values.value(QStringLiteral("userName")), QStringLiteral("kept"));
    QCOMPARE(second.values.value(QStringLiteral("keptRow")), QStringLiteral("true"));
    QCOMPARE(second.values.value(QStringLiteral("legacyLeft")), QStringLiteral("false"));
    // The data folder must give no read to group or others and no search to others.
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
}

void tst_DatabaseLifecycle::unusableDatabase_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("diagnostic");
    // Each row gives the scenario name passed to the child and a piece of text its diagnostics
    // must contain.
    QTest::newRow("not a database") << "not-a-database" << "Query Error: - DataAccess::createTables";
    QTest::newRow("folder cannot be made") << "folder-blocked" << "Error opening database: ";
}

void tst_DatabaseLifecycle::unusableDatabase()
{
    QFETCH(QString, scenario);
    QFETCH(QString, diagnostic);
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const ChildScenario::Result result = runScenario(scenario, config.path());
    // Exit code 0 only shows that the child got through its setup and printed everything; the
    // failure shows in the values.
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.diagnostics.contains(diagnostic), qPrintable(result.diagnostics));
    QCOMPARE(result.values.value(QStringLiteral("tables")), QStringLiteral("<failed>"));
    for (auto it = kFailureValues.cbegin(); it != kFailureValues.cend(); ++it) {
        QCOMPARE(result.values.value(it.key()), it.value());
        QCOMPARE(result.values.value(QStringLiteral("thread.") + it.key()), it.value());
    }
    // A bad file must be left exactly as it was, and a folder that cannot be made must leave no
    // database file behind.
    if (scenario == QLatin1String("not-a-database"))
        QCOMPARE(result.values.value(QStringLiteral("fileUnchanged")), QStringLiteral("true"));
    else
        QCOMPARE(result.values.value(QStringLiteral("exists")), QStringLiteral("false"));
}

void tst_DatabaseLifecycle::resetWithMissingTables()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const ChildScenario::Result result = runScenario(QStringLiteral("reset"), config.path());
    QCOMPARE(result.exitCode, 0);
    // The log file exists before the reset while the other thread's connection is open, and the
    // reset must remove both the database and its log.
    QCOMPARE(result.values.value(QStringLiteral("logBeforeReset")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("existsAfterReset")), QStringLiteral("false"));
    QCOMPARE(result.values.value(QStringLiteral("logAfterReset")), QStringLiteral("false"));
    for (auto it = kFailureValues.cbegin(); it != kFailureValues.cend(); ++it) {
        QCOMPARE(result.values.value(it.key()), it.value());
        QCOMPARE(result.values.value(QStringLiteral("thread.") + it.key()), it.value());
    }
    QCOMPARE(result.values.value(QStringLiteral("recreated")), QStringLiteral("false"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Not empty only when this process was started as a child.
    const QString scenario = ChildScenario::requested(app.arguments());
    if (!scenario.isEmpty())
        return runChild(scenario);
    tst_DatabaseLifecycle test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DatabaseLifecycle.moc"
