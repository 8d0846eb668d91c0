#pragma once

#include "PreparedStatement.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <memory>

class QThread;

// The client's one database file. The connection is opened by the thread
// that first asks for the instance; every other thread that touches a table
// gets a connection of its own to the same file, made with the same
// settings, because a Qt connection may only be used by the thread that
// opened it.
class DataAccess : public QObject
{
    Q_OBJECT

public:
    // How long a statement waits for another connection's write to finish.
    static constexpr int kBusyTimeoutMs = 5000;

    static DataAccess *instance();

    // The "KELVO" folder below the user's XDG data folder (not created here).
    static QString dataFolderPath();
    // Where earlier versions kept it, beside the user's settings file.
    static QString legacyDataFolderPath();

    // The calling thread's connection; not open after a failed open or a close.
    QSqlDatabase database();
    // The calling thread's connection's kept statement for `sql`, prepared on first use (PreparedStatement
    // is the way to it); a statement still in use on this thread gets a fresh one beside it.
    std::shared_ptr<PreparedStatement::Kept> keptStatement(const QString &sql);

    void dropTables();
    bool closeDatabase();
    bool deleteDatabaseFile();

signals:
    void databaseOpenFailed(QString);

private:
    DataAccess();
    void createTables();
    void moveLegacyDatabase(const QString &fileName);
    QSqlDatabase threadConnection();

    QSqlDatabase m_database;
    QString m_fileName;
    QThread *m_openingThread;
    std::atomic<bool> m_usable;
};
