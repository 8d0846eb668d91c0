#include "DataAccess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

#include <sys/stat.h>

namespace {

const QString kDriver = QStringLiteral("QSQLITE");
const QString kFileName = QStringLiteral("kelvo.db");

using StatementCache = QHash<QString, std::shared_ptr<PreparedStatement::Kept>>;

// Closes and forgets a thread's own connection when that thread ends.
class ThreadConnection
{
public:
    explicit ThreadConnection(const QString &name) : m_name(name) {}
    ~ThreadConnection()
    {
        // Kept statements go first: a connection removed under live queries would leave them dangling.
        statements.clear();
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    QString name() const { return m_name; }
    StatementCache statements;

private:
    QString m_name;
};

QThreadStorage<ThreadConnection *> threadConnections;
// The opening thread's kept statements; never freed, like the connection they belong to.
StatementCache *const openingStatements = new StatementCache;
std::atomic<int> connectionCounter{0};

QString connectOptions()
{
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(DataAccess::kBusyTimeoutMs);
}

// Readers never wait for the writer in WAL mode, and NORMAL synchronisation
// lets a one-row write commit without a full sync of its own.
void configure(QSqlDatabase &db, bool setJournalMode)
{
    QSqlQuery query(db);
    if (setJournalMode && !query.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
        qDebug().noquote() << "Query Error: - DataAccess::configure" << query.lastError().text();
    if (!query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
        qDebug().noquote() << "Query Error: - DataAccess::configure" << query.lastError().text();
}

} // namespace

DataAccess *DataAccess::instance()
{
    static DataAccess *const access = new DataAccess;
    return access;
}

QString DataAccess::dataFolderPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kelvo/KELVO");
}

QString DataAccess::legacyDataFolderPath()
{
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
    return QFileInfo(settings.fileName()).absolutePath() + QStringLiteral("/KELVO");
}

void DataAccess::moveLegacyDatabase(const QString &fileName)
{
    const QString legacy = legacyDataFolderPath() + QLatin1Char('/') + kFileName;
    if (QFileInfo::exists(fileName) || !QFileInfo(legacy).isFile() || QFileInfo(legacy).isSymLink())
        return;
    // The log and the shared memory go first, so the file never arrives without its last changes.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(legacy + suffix))
            QFile::rename(legacy + suffix, fileName + suffix);
    }
    if (QFile::rename(legacy, fileName))
        qDebug().noquote() << "DataAccess::moveLegacyDatabase" << legacy << "->" << fileName;
    else
        qDebug().noquote() << "DataAccess::moveLegacyDatabase failed" << legacy;
}

DataAccess::DataAccess()
    : m_database(QSqlDatabase::addDatabase(kDriver)),
      m_fileName(dataFolderPath() + QLatin1Char('/') + kFileName),
      m_openingThread(QThread::currentThread()),
      m_usable(false)
{
    const QString folder = QFileInfo(m_fileName).path();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).path());
        // Sealed secrets and the user's file list are no one else's business.
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    moveLegacyDatabase(m_fileName);
    m_database.setDatabaseName(m_fileName);
    m_database.setConnectOptions(connectOptions());
    if (m_database.open()) {
        m_usable = true;
        configure(m_database, true);
    } else {
        qDebug().noquote() << "Error opening database: " << m_database.lastError().text();
    }
    createTables();
}

QSqlDatabase DataAccess::database()
{
    if (QThread::currentThread() != m_openingThread)
        return threadConnection();
    if (!m_usable && m_database.isOpen())
        m_database.close();
    return m_database;
}

QSqlDatabase DataAccess::threadConnection()
{
    ThreadConnection *connection = threadConnections.localData();
    if (!connection) {
        const QString name = QStringLiteral("kelvo-thread-%1").arg(++connectionCounter);
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
        db.setDatabaseName(m_fileName);
        db.setConnectOptions(connectOptions());
        // After a failed open or a reset the file must not be created again behind the owner's back.
        if (m_usable) {
            if (db.open())
                configure(db, false);
            else
                qDebug().noquote() << "Error opening database: " << db.lastError().text();
        }
        connection = new ThreadConnection(name);
        threadConnections.setLocalData(connection);
    }
    QSqlDatabase db = QSqlDatabase::database(connection->name(), false);
    if (!m_usable && db.isOpen())
        db.close();
    return db;
}

std::shared_ptr<PreparedStatement::Kept> DataAccess::keptStatement(const QString &sql)
{
    const QSqlDatabase db = database();
    StatementCache &cache =
        QThread::currentThread() == m_openingThread ? *openingStatements : threadConnections.localData()->statements;
    std::shared_ptr<PreparedStatement::Kept> &kept = cache[sql];
    if (kept && kept->inUse) {
        auto fresh = std::make_shared<PreparedStatement::Kept>(db);
        fresh->query.setForwardOnly(true);
        fresh->prepared = fresh->query.prepare(sql);
        return fresh;
    }
    if (!kept) {
        kept = std::make_shared<PreparedStatement::Kept>(db);
        // Every table operation reads its rows once, front to back.
        kept->query.setForwardOnly(true);
    }
    // A failed preparation (a closed connection, a missing table) is tried again at the next use.
    if (!kept->prepared)
        kept->prepared = kept->query.prepare(sql);
    return kept;
}

void DataAccess::createTables()
{
    static const char *const statements[] = {
        "CREATE TABLE IF NOT EXISTS preferences(name varchar(50) NOT NULL PRIMARY KEY,value varchar(255) NOT NULL)",
        "CREATE TABLE IF NOT EXISTS files (filePath varchar(1024) COLLATE NOCASE,size integer, mtime integer, revision integer, sha1 char(60), is_folder boolean, primary key (filePath))",
        "CREATE TABLE IF NOT EXISTS tasks (sha1 char(60) COLLATE NOCASE,taskid integer,primary key (taskid))",
        "CREATE TABLE IF NOT EXISTS filestate (filepath varchar(1024) COLLATE NOCASE,primary key (filepath))",
    };
    QSqlQuery query(database());
    for (const char *statement : statements) {
        if (!query.exec(QLatin1String(statement)))
            qDebug().noquote() << "Query Error: - DataAccess::createTables" << query.lastError().text();
    }
}

void DataAccess::dropTables()
{
    QSqlQuery query(database());
    for (const char *table : {"preferences", "files", "tasks", "filestate"})
        query.exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(table)));
}

bool DataAccess::closeDatabase()
{
    m_usable = false;
    database();
    return true;
}

bool DataAccess::deleteDatabaseFile()
{
    if (!QFile::remove(m_fileName))
        return false;
    // The write-ahead log goes with the file: kept beside a new file it could be replayed into it, and
    // removed while the file stays it would take the dropped tables' last changes with it.
    QFile::remove(m_fileName + QStringLiteral("-wal"));
    QFile::remove(m_fileName + QStringLiteral("-shm"));
    return true;
}
