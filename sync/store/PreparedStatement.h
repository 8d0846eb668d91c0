#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <memory>

// One table operation's statement, taken from the calling thread's
// connection, where it was prepared at its first use and is kept: SQLite
// then parses each statement once per connection instead of at every call.
// The operation's rows are released when this object goes, as they were
// when a fresh query went.
class PreparedStatement
{
public:
    // What DataAccess keeps per connection and statement text.
    struct Kept
    {
        explicit Kept(const QSqlDatabase &db) : query(db) {}
        QSqlQuery query;
        bool prepared = false;
        bool inUse = false;
    };

    explicit PreparedStatement(const QString &sql);
    ~PreparedStatement();
    PreparedStatement(const PreparedStatement &) = delete;
    PreparedStatement &operator=(const PreparedStatement &) = delete;

    QSqlQuery &query() { return m_kept->query; }
    QSqlQuery *operator->() { return &m_kept->query; }

private:
    std::shared_ptr<Kept> m_kept;
};
