#pragma once

#include "TransferAuthority.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

// The service's metadata in one SQLite file: accounts, tokens, items with
// their tombstones, stored contents and public links. Every thread that
// uses it keeps one connection (Qt's connections belong to one thread), so
// only long-lived threads may call it directly; the data port's
// short-lived threads ask through the transfer questions below, which run
// on a few threads of its own. Opening and closing a connection per
// question would leave SQLite holding a descriptor for each, since it
// cannot close one while other connections of the process hold locks on
// the file. WAL lets readers run beside the API server's writes.
class ServerDatabase : public TransferAuthority
{
public:
    struct Account {
        qint64 id = -1;
        QString username;
        QString email;
        QByteArray passwordHash;
        qint64 quotaBytes = 0;
        qint64 revision = 0;
        bool blocked = false;
    };
    struct Item {
        QString path;
        bool isFolder = false;
        QString sha1;
        qint64 size = 0;
        qint64 revision = 0;
        bool deleted = false;
    };
    // An empty file's content is known without being stored.
    static bool isEmptyContent(const QString &sha1, qint64 size);

    enum class CreateResult { Created, UsernameTaken, EmailTaken, Failed };

    ServerDatabase();
    ~ServerDatabase() override;
    ServerDatabase(const ServerDatabase &) = delete;
    ServerDatabase &operator=(const ServerDatabase &) = delete;

    bool open(const QString &file, QString *error);
    // The text of the last statement that failed on the calling thread.
    static QString lastError();

    CreateResult createAccount(const QString &username, const QString &email,
                               const QByteArray &passwordHash, qint64 quotaBytes);
    // By user name or e-mail address, letter case ignored.
    std::optional<Account> findAccount(const QString &login);
    std::optional<Account> account(qint64 id);
    QList<Account> accounts();
    bool setBlocked(qint64 account, bool blocked);
    bool setQuota(qint64 account, qint64 quotaBytes);

    // A fresh random token and secret for the account and resource; earlier
    // tokens, of that resource name too, keep working. Only their hashes are kept.
    bool issueToken(qint64 account, const QString &resource, QByteArray *token, QByteArray *secret);
    // Revokes the tokens of one resource (every resource when empty); returns how many, -1 on failure.
    int revokeTokens(qint64 account, const QString &resource);
    // The account's computer names, each once; a name that several computers
    // share is followed by their count in brackets.
    QStringList resources(qint64 account);
    // The account that holds this token and secret, blocked or not, or -1
    // (also when the database could not answer, which `unanswered` tells).
    qint64 tokenAccount(const QByteArray &token, const QByteArray &secret, bool *blocked, bool *unanswered = nullptr);

    // Sizes of the account's live files, kept with the account.
    qint64 usedBytes(qint64 account);
    // Stored contents of the account that no live file names.
    qint64 unlistedBytes(qint64 account);
    // True when the account's stored content of that digest is on record at that size.
    bool hasContentRecord(qint64 account, const QString &sha1, qint64 size);
    // Records a stored content on this thread's own connection (inside its transaction, if any).
    bool recordContent(qint64 account, const QString &sha1, qint64 size);
    std::optional<Item> item(qint64 account, const QString &path);
    // Items at or below `folder` ("/" for all) whose revision is above `since`, oldest change first.
    QList<Item> itemsSince(qint64 account, const QString &folder, qint64 since);
    // Live items strictly below `folder`.
    QList<Item> liveItemsBelow(qint64 account, const QString &folder);
    // Every live file of every account, those of one account and content together.
    bool forEachLiveFile(const std::function<void(qint64 account, const Item &item)> &visit);
    // What SQLite's own quick check finds wrong with the file, empty when nothing.
    QString integrityProblem();

    // Writes below happen inside one transaction each so that a change to an
    // item and the account's revision counter land together or not at all.
    bool begin();
    // A write transaction that takes the write lock at once.
    bool beginWrite();
    bool commit();
    void rollback();
    // A step inside a transaction that can be undone alone: endStep(false)
    // rolls back what was written since beginStep().
    bool beginStep();
    bool endStep(bool keep);
    qint64 nextRevision(qint64 account);
    bool putItem(qint64 account, const Item &item);

    // A stable unguessable link name for a path, made on first request.
    QString linkFor(qint64 account, const QString &path);
    // The account a link belongs to and the path as the account's item there
    // spells it; the path is empty while no item, not even a tombstone, holds it.
    bool resolveLink(const QString &link, qint64 *account, QString *path);

    // TransferAuthority
    qint64 accountFor(const QByteArray &token, const QByteArray &secret) override;
    bool hasRoomFor(qint64 account, qint64 size) override;
    bool mayRead(qint64 account, const QString &sha1) override;
    void contentStored(qint64 account, const QString &sha1, qint64 size) override;
    int sweepUnreferenced(qint64 graceSeconds, const std::function<bool(qint64, const QString &)> &remove) override;

private:
    struct Cached {
        std::unique_ptr<QSqlQuery> query;
        bool inUse = false;
    };
    // A statement prepared once per connection and kept, so SQLite parses
    // it once and not on every request; reset when it goes out of scope.
    class Statement
    {
    public:
        explicit Statement(Cached *cached);
        explicit Statement(std::unique_ptr<QSqlQuery> query);
        ~Statement();
        Statement(const Statement &) = delete;
        Statement &operator=(const Statement &) = delete;
        QSqlQuery &operator*() const { return *m_query; }
        QSqlQuery *operator->() const { return m_query; }

    private:
        QSqlQuery *m_query;
        Cached *m_cached = nullptr;
        std::unique_ptr<QSqlQuery> m_owned;
    };
    Statement prepared(const QString &sql);
    bool execute(const QString &sql, const char *where);

    static constexpr int kQuestionThreads = 4;
    template <typename Function>
    auto ask(Function function) -> decltype(function());
    bool readable(qint64 account, const QString &sha1);
    int sweep(qint64 graceSeconds, const std::function<bool(qint64, const QString &)> &remove);
    QSqlDatabase connection();
    QSqlDatabase openConnection(const QString &name);
    static Account accountFrom(const class QSqlQuery &query);
    bool reference(qint64 account, const QString &sha1, int step);

    QString m_file;
    QString m_prefix;
    class QThread *m_owner = nullptr;
    QMutex m_namesLock;
    QStringList m_names;
    // Per connection name, its prepared statements by text; guarded by m_namesLock.
    std::map<QString, std::map<QString, Cached>> m_statements;
    // Declared last, so its threads are done before the names go.
    std::unique_ptr<class QThreadPool> m_questions;
};
