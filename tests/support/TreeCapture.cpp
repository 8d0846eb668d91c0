/*
 * Builds maps from path to item out of a folder on disk and out of a client's SQLite files table,
 * and compares any number of such captures. Each capture holds either items or an error text.
 * differences takes the union of all paths, treats the first side as the reference and writes one
 * line for each path where a side lacks the item or differs.
 */
#include "TreeCapture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

// Matched only as the whole top-level name or as its prefix with a slash, so "/.kelvo.cache2" is
// still captured.
const QString kCacheFolder = QStringLiteral("/.kelvo.cache");

QString sha1OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

bool TreeCapture::Item::operator==(const Item &other) const
{
    if (folder != other.folder)
        return false;
    // Folders match on kind alone; files need the same size and the same digest, ignoring case.
    return folder || (size == other.size && sha1.compare(other.sha1, Qt::CaseInsensitive) == 0);
}

QString TreeCapture::Item::describe() const
{
    if (folder)
        return QStringLiteral("folder");
    return QStringLiteral("file %1 bytes %2").arg(size).arg(sha1.left(12));
}

TreeCapture TreeCapture::ofFolder(const QString &root)
{
    TreeCapture capture;
    const QDir top(root);
    if (!top.exists()) {
        capture.m_error = QStringLiteral("folder %1 does not exist").arg(root);
        return capture;
    }
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // For root /tmp/w and the file /tmp/w/a/b.txt this gives "/a/b.txt".
        const QString path = QLatin1Char('/') + top.relativeFilePath(info.filePath());
        // The iterator still walks into the cache folder; its entries are only skipped here.
        if (path == kCacheFolder || path.startsWith(kCacheFolder + QLatin1Char('/')))
            continue;
        Item item;
        item.folder = info.isDir();
        if (!item.folder) {
            item.size = info.size();
            item.sha1 = sha1OfFile(info.filePath());
        }
        capture.m_items.insert(path, item);
    }
    return capture;
}

TreeCapture TreeCapture::ofFilesTable(const QString &databaseFile)
{
    TreeCapture capture;
    if (!QFileInfo::exists(databaseFile)) {
        capture.m_error = QStringLiteral("database %1 does not exist").arg(databaseFile);
        return capture;
    }
    // A unique connection name, so repeated captures never share a Qt connection.
    const QString name = QStringLiteral("tree-capture-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databaseFile);
        // Opened read-only; the busy timeout waits up to 5000 ms while another process holds a
        // lock.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        QSqlQuery query(db);
        if (!db.open() || !query.exec(QStringLiteral("SELECT filePath, size, sha1, is_folder FROM files"))) {
            // The error text comes from the query when the open worked, and otherwise from the
            // database.
            capture.m_error = QStringLiteral("cannot read files table of %1: %2")
                                  .arg(databaseFile, db.isOpen() ? query.lastError().text() : db.lastError().text());
        } else {
            while (query.next()) {
                Item item;
                item.folder = query.value(3).toBool();
                if (!item.folder) {
                    item.size = query.value(1).toLongLong();
                    item.sha1 = query.value(2).toString().toLower();
                }
                capture.m_items.insert(query.value(0).toString(), item);
            }
        }
        // db and query go out of scope before removeDatabase, which Qt needs in order to drop the
        // connection without a warning.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return capture;
}

QString TreeCapture::differences(const QList<QPair<QString, TreeCapture>> &sides)
{
    QStringList lines;
    QSet<QString> paths;
    for (const auto &side : sides) {
        // An invalid side adds its error line but still takes part in the comparison, as a side
        // with no items.
        if (!side.second.isValid())
            lines << QStringLiteral("%1: %2").arg(side.first, side.second.error());
        for (auto it = side.second.items().cbegin(); it != side.second.items().cend(); ++it)
            paths.insert(it.key());
    }
    QStringList sorted(paths.cbegin(), paths.cend());
    sorted.sort();
    for (const QString &path : sorted) {
        QStringList views;
        bool agree = true;
        const Item *first = nullptr;
        bool firstSeen = false;
        for (const auto &side : sides) {
            const auto it = side.second.items().constFind(path);
            const bool present = it != side.second.items().cend();
            views << QStringLiteral("%1: %2").arg(side.first, present ? it->describe() : QStringLiteral("missing"));
            if (!firstSeen) {
                firstSeen = true;
                // The first side's item is the reference; if the first side lacks the path, any
                // side that has it disagrees.
                first = present ? &*it : nullptr;
            } else if (bool(first) != present || (present && *first != *it)) {
                agree = false;
            }
        }
        if (!agree)
            lines << QStringLiteral("%1  [%2]").arg(path, views.join(QStringLiteral("; ")));
    }
    if (lines.isEmpty())
        return {};
    return QStringLiteral("the sides disagree:\n") + lines.join(QLatin1Char('\n'));
}
