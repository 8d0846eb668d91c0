/*
 * Compares the database's live files with the content store opened for inspection, without
 * changing either. run() walks every live file, asks the store for the size of each distinct
 * account and content, and records as lost each file whose stored size differs, counting the
 * accounts with a loss. It then takes the small store's own problem, or calls a missing small.db
 * damage when a lost file could have been held in it. summary() turns these results into one line
 * for the operator.
 */
#include "StoreCheck.h"

#include "ContentStore.h"
#include "ServerDatabase.h"
#include "SmallContentStore.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

StoreCheck::StoreCheck(ServerDatabase &db, const QString &storeFolder) : m_db(db), m_folder(storeFolder)
{
}

bool StoreCheck::run(QString *error)
{
    // Cleared so that a repeated run does not add to the last one.
    m_lost.clear();
    m_accounts = 0;
    const ContentStore store(m_folder, ContentStore::Mode::Inspect);
    QHash<qint64, QString> names;
    // An account absent from this list is shown by its number.
    for (const ServerDatabase::Account &account : m_db.accounts())
        names.insert(account.id, account.username);

    // Files of one account and content come together, so each content is looked up once.
    qint64 lastAccount = -1;
    qint64 lastAccountWithLoss = -1;
    QString lastSha1;
    qint64 lastSize = -1;
    bool smallLost = false;
    const bool listed = m_db.forEachLiveFile([&](qint64 account, const ServerDatabase::Item &item) {
        // An empty content has no stored bytes, so it cannot be lost.
        if (ServerDatabase::isEmptyContent(item.sha1, item.size))
            return;
        // The store is asked again only when account or content changes; another file with the
        // same content reuses lastSize.
        if (account != lastAccount || item.sha1 != lastSha1) {
            lastAccount = account;
            lastSha1 = item.sha1;
            lastSize = store.contentSize(account, item.sha1);
        }
        // Any other size, none at all included, makes the file lost.
        if (lastSize == item.size)
            return;
        // Counts accounts by change of account, which holds because files arrive grouped by
        // account: losses in A, A, B count 2.
        if (account != lastAccountWithLoss)
            ++m_accounts;
        lastAccountWithLoss = account;
        // A lost file of at most kMaxSize could have been held in small.db.
        smallLost = smallLost || item.size <= SmallContentStore::kMaxSize;
        m_lost.append({names.value(account, QString::number(account)), item.path, item.size, item.sha1});
    });
    if (!listed) {
        *error = QStringLiteral("cannot list the files of the database: %1").arg(ServerDatabase::lastError());
        return false;
    }
    m_smallProblem = store.smallStoreProblem();
    // Without such a loss, a missing small.db is a first start and no problem.
    if (m_smallProblem.isEmpty() && smallLost && !QFileInfo::exists(ContentStore::smallStoreFile(m_folder)))
        m_smallProblem = QStringLiteral("is missing");
    return true;
}

QString StoreCheck::summary(const QString &dataFolder) const
{
    QString line = QStringLiteral("kelvo-server: the content store %1 is damaged").arg(QDir::toNativeSeparators(m_folder));
    if (!m_smallProblem.isEmpty())
        line += QStringLiteral(": small.db %1").arg(m_smallProblem);
    if (m_lost.isEmpty()) {
        line += QStringLiteral("; no file lost its content, and new small contents are kept as files until small.db is sound");
        return line;
    }
    // One file in one account reads "1 file of 1 account lost its content".
    line += QStringLiteral("; %1 file%2 of %3 account%4 lost %5 content and cannot be downloaded;"
                           " list them with: kelvo-server --data %6 lost-contents")
                .arg(m_lost.size())
                .arg(QLatin1String(m_lost.size() == 1 ? "" : "s"))
                .arg(m_accounts)
                .arg(QLatin1String(m_accounts == 1 ? "" : "s"))
                .arg(QLatin1String(m_lost.size() == 1 ? "its" : "their"))
                .arg(dataFolder);
    return line;
}
