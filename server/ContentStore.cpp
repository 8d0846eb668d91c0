#include "ContentStore.h"

#include "SmallContentStore.h"

#include "TrailingDigest.h"

#include <QDateTime>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QWaitCondition>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Write-back of a partial is started every this many bytes, so the sync
// before a content is listed finds little left to write.
constexpr qint64 kWriteBackStep = qint64(32) << 20;
constexpr int kTaskIdAttempts = 16;
// How long a resume waits for the connection that still holds its task id:
// a client that reconnects at once usually beats the server's notice that
// the old connection is gone.
constexpr int kHandOverWaitMs = 5000;
const QString kPartSuffix = QStringLiteral(".part");
// Partials of earlier versions: <task id>.part beside a side file naming
// account, SHA-1 and size.
const QString kSideFileSuffix = QStringLiteral(".meta");

bool isSha1(const QString &sha1)
{
    if (sha1.size() != 40)
        return false;
    for (const QChar c : sha1) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

bool syncFolder(const QString &path)
{
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAt(int fd, const char *data, qint64 length, qint64 offset)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= written;
        offset += written;
    }
    return true;
}

struct Upload
{
    qint64 taskId = 0;
    qint64 account = -1;
    QString sha1;
    qint64 size = 0;
    qint64 received = 0;
    qint64 writeBackStart = 0;
    int fd = -1;
    // A small content is held here until it is stored whole, never in a partial file.
    bool held = false;
    QByteArray bytes;
    std::unique_ptr<TrailingDigest> digest;

    Upload() = default;
    ~Upload()
    {
        // The digest may read through the descriptor, so it goes first.
        digest.reset();
        if (fd >= 0)
            ::close(fd);
    }
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;
};

} // namespace

struct ContentStore::Private
{
    QString folder;
    std::unique_ptr<SmallContentStore> small;
    QMutex mutex;
    QWaitCondition released;
    // Uploads held by a connection; a task id in here is never handed to a
    // second connection, removed as stale, or resumed twice.
    std::map<qint64, std::shared_ptr<Upload>> active;
    // Every partial on disk by task id, with its account, digest and declared size.
    struct Reservation {
        qint64 account = -1;
        QString sha1;
        qint64 size = 0;
    };
    std::map<qint64, Reservation> reserved;

    // A partial's name carries what it is a part of, so starting an upload
    // creates one file and ending it renames that file: no side file is made
    // and removed per upload, which on a busy store costs more than the
    // upload itself (the file system skips recently freed inodes one by one).
    QString partPath(qint64 taskId, const Reservation &of) const
    {
        return partialFolder() + u'/' + QString::number(taskId) + u'.' + QString::number(of.account) + u'.'
               + QString::number(of.size) + u'.' + of.sha1 + kPartSuffix;
    }
    QString partPath(const Upload &upload) const
    {
        return partPath(upload.taskId, {upload.account, upload.sha1, upload.size});
    }
    // <task id>.<account>.<size>.<sha1>.part, or false for any other name.
    static bool parsePartName(const QString &name, qint64 *taskId, Reservation *of)
    {
        if (!name.endsWith(kPartSuffix))
            return false;
        const QStringList fields = name.chopped(kPartSuffix.size()).split(u'.');
        if (fields.size() != 4 || !isSha1(fields.at(3)))
            return false;
        bool idOk = false;
        bool accountOk = false;
        bool sizeOk = false;
        *taskId = fields.at(0).toLongLong(&idOk);
        of->account = fields.at(1).toLongLong(&accountOk);
        of->size = fields.at(2).toLongLong(&sizeOk);
        of->sha1 = fields.at(3);
        return idOk && accountOk && sizeOk && *taskId > 0 && of->account >= 0 && of->size >= 0;
    }

    void reserve(const Upload &upload)
    {
        QMutexLocker locker(&mutex);
        reserved[upload.taskId] = {upload.account, upload.sha1, upload.size};
    }
    void unreserve(qint64 taskId)
    {
        QMutexLocker locker(&mutex);
        reserved.erase(taskId);
    }
    // Called with the mutex held.
    void loadReservations()
    {
        adoptEarlierPartials();
        const QStringList parts = QDir(partialFolder()).entryList({QStringLiteral("*") + kPartSuffix}, QDir::Files);
        for (const QString &name : parts) {
            qint64 id = 0;
            Reservation of;
            if (parsePartName(name, &id, &of))
                reserved[id] = of;
        }
    }

    // Gives the partials of an earlier version the name that carries their
    // side file's content, so an upload cut short before an update resumes.
    void adoptEarlierPartials() const
    {
        const QFileInfoList sideFiles =
            QDir(partialFolder()).entryInfoList({QStringLiteral("*") + kSideFileSuffix}, QDir::Files);
        for (const QFileInfo &sideFile : sideFiles) {
            bool idOk = false;
            const qint64 id = sideFile.completeBaseName().toLongLong(&idOk);
            const QString oldPart = partialFolder() + u'/' + QString::number(id) + kPartSuffix;
            QFile side(sideFile.filePath());
            if (idOk && id > 0 && side.open(QIODevice::ReadOnly)) {
                const QList<QByteArray> fields = side.read(256).split('\n');
                bool accountOk = false;
                bool sizeOk = false;
                const Reservation of{fields.value(0).toLongLong(&accountOk), QString::fromLatin1(fields.value(1)),
                                     fields.value(2).toLongLong(&sizeOk)};
                if (accountOk && sizeOk && of.account >= 0 && of.size >= 0 && isSha1(of.sha1))
                    ::rename(nativePath(oldPart).constData(), nativePath(partPath(id, of)).constData());
            }
            // A side file whose partial is gone, or that names nothing, promises nothing.
            ::unlink(nativePath(sideFile.filePath()).constData());
        }
    }

    QString partialFolder() const { return folder + QStringLiteral("/partial"); }
    bool holdsInMemory(qint64 size) const { return small && small->isWritable() && size <= SmallContentStore::kMaxSize; }
    QString accountFolder(qint64 account) const
    {
        return folder + QStringLiteral("/contents/") + QString::number(account);
    }
    QString contentPath(qint64 account, const QString &sha1) const
    {
        return accountFolder(account) + u'/' + sha1.left(2) + u'/' + sha1;
    }

    std::shared_ptr<Upload> find(qint64 taskId)
    {
        QMutexLocker locker(&mutex);
        const auto it = active.find(taskId);
        return it == active.end() ? nullptr : it->second;
    }

    void release(qint64 taskId)
    {
        QMutexLocker locker(&mutex);
        active.erase(taskId);
        released.wakeAll();
    }

    // Called with the mutex held.
    bool resumable(qint64 taskId, qint64 account, const QString &sha1, qint64 size) const
    {
        const auto it = reserved.find(taskId);
        if (it == reserved.end() || it->second.account != account || it->second.sha1 != sha1 || it->second.size != size)
            return false;
        const QFileInfo part(partPath(taskId, it->second));
        return part.exists() && part.size() <= size;
    }

    // Called with the mutex held.
    qint64 newTaskId() const
    {
        for (int attempt = 0; attempt < kTaskIdAttempts; ++attempt) {
            const qint64 id = qint64(QRandomGenerator::system()->generate64() & 0x7fffffffffffffffULL);
            if (id != 0 && active.count(id) == 0 && reserved.count(id) == 0)
                return id;
        }
        return 0;
    }

    bool createPartial(Upload &upload)
    {
        upload.fd = ::open(nativePath(partPath(upload)).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (upload.fd < 0)
            return false;
        upload.received = 0;
        upload.digest = std::make_unique<TrailingDigest>(upload.fd, 0, upload.size);
        reserve(upload);
        return true;
    }

    // The digest is rebuilt from the bytes on disk, so a resume after a
    // restart verifies exactly what is stored.
    bool reopenPartial(Upload &upload) const
    {
        upload.fd = ::open(nativePath(partPath(upload)).constData(), O_RDWR | O_CLOEXEC);
        if (upload.fd < 0)
            return false;
        struct stat status {};
        if (::fstat(upload.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > upload.size)
            return false;
        upload.received = status.st_size;
        upload.writeBackStart = status.st_size;
        upload.digest = std::make_unique<TrailingDigest>(upload.fd, upload.received, upload.size);
        return true;
    }

    // Unsynced: a partial that comes back after a power cut is swept as stale.
    void removePartial(const Upload &upload)
    {
        unreserve(upload.taskId);
        if (!upload.held)
            ::unlink(nativePath(partPath(upload)).constData());
    }
};

ContentStore::ContentStore(const QString &folder, Mode mode) : d(std::make_unique<Private>())
{
    d->folder = QDir(folder).absolutePath();
    if (mode != Mode::Inspect) {
        QDir().mkpath(d->partialFolder());
        QDir().mkpath(d->folder + QStringLiteral("/contents"));
    }
    const QString smallFile = smallStoreFile(d->folder);
    if (mode == Mode::Serve)
        d->small = std::make_unique<SmallContentStore>(smallFile);
    else if (QFileInfo::exists(smallFile))
        d->small = std::make_unique<SmallContentStore>(smallFile, SmallContentStore::Mode::Read);
    if (mode == Mode::Inspect)
        return;
    QMutexLocker locker(&d->mutex);
    d->loadReservations();
}

QString ContentStore::smallStoreFile(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("small.db"));
}

QString ContentStore::smallStoreProblem() const
{
    return d->small ? d->small->problem() : QString();
}

ContentStore::~ContentStore() = default;

bool ContentStore::contains(qint64 account, const QString &sha1) const
{
    return contentSize(account, sha1) >= 0;
}

qint64 ContentStore::contentSize(qint64 account, const QString &sha1) const
{
    if (account < 0 || !isSha1(sha1))
        return -1;
    const QFileInfo info(d->contentPath(account, sha1));
    if (info.isFile())
        return info.size();
    return d->small ? d->small->size(account, sha1) : -1;
}

std::unique_ptr<QIODevice> ContentStore::openContent(qint64 account, const QString &sha1) const
{
    if (account < 0 || !isSha1(sha1))
        return nullptr;
    auto file = std::make_unique<QFile>(d->contentPath(account, sha1));
    if (file->open(QIODevice::ReadOnly))
        return file;
    const std::optional<QByteArray> bytes = d->small ? d->small->read(account, sha1) : std::nullopt;
    if (!bytes)
        return nullptr;
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(*bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

qint64 ContentStore::beginUpload(qint64 account, const QString &sha1, qint64 size, qint64 taskId, qint64 *offset)
{
    if (account < 0 || !isSha1(sha1) || size < 0)
        return 0;
    auto upload = std::make_shared<Upload>();
    upload->account = account;
    upload->sha1 = sha1;
    upload->size = size;
    bool resume = false;
    {
        QMutexLocker locker(&d->mutex);
        const QDeadlineTimer handOver(kHandOverWaitMs);
        const auto heldBySameUpload = [&] {
            const auto it = d->active.find(taskId);
            return it != d->active.end() && it->second->account == account && it->second->sha1 == sha1;
        };
        while (taskId > 0 && heldBySameUpload() && !handOver.hasExpired())
            d->released.wait(&d->mutex, handOver);
        // A task id of another account, of another content, or still held
        // by a live connection starts afresh, leaving that partial alone.
        // A small content starts afresh after a break: sending it again
        // costs less than keeping a partial file for it.
        upload->held = d->holdsInMemory(size);
        resume = !upload->held && taskId > 0 && d->active.count(taskId) == 0 && d->resumable(taskId, account, sha1, size);
        upload->taskId = resume ? taskId : d->newTaskId();
        if (upload->taskId == 0)
            return 0;
        d->active[upload->taskId] = upload;
        if (upload->held) {
            // Counted against the quota while it arrives, as a partial is.
            d->reserved[upload->taskId] = {account, sha1, size};
            upload->bytes.reserve(int(size));
            upload->digest = std::make_unique<TrailingDigest>(-1, 0, size);
            if (offset)
                *offset = 0;
            return upload->taskId;
        }
    }
    if (resume && !d->reopenPartial(*upload)) {
        // A partial that cannot be read back must not fail every later
        // attempt that names it.
        qWarning() << "ContentStore::beginUpload" << "partial unreadable, starting afresh" << taskId;
        d->removePartial(*upload);
        d->release(taskId);
        return beginUpload(account, sha1, size, 0, offset);
    }
    if (!resume && !d->createPartial(*upload)) {
        qWarning() << "ContentStore::beginUpload" << "cannot create partial" << upload->taskId;
        d->release(upload->taskId);
        return 0;
    }
    if (offset)
        *offset = upload->received;
    return upload->taskId;
}

bool ContentStore::appendUpload(qint64 taskId, const QByteArray &bytes)
{
    const std::shared_ptr<Upload> upload = d->find(taskId);
    if (!upload || upload->received + bytes.size() > upload->size)
        return false;
    if (upload->held) {
        upload->bytes.append(bytes);
        upload->received += bytes.size();
        upload->digest->add(bytes.constData(), bytes.size());
        return true;
    }
    if (!writeAt(upload->fd, bytes.constData(), bytes.size(), upload->received)) {
        // Keep the partial at the bytes known good, so a resume offset is
        // always what the digest covers.
        if (::ftruncate(upload->fd, off_t(upload->received)) != 0)
            qWarning() << "ContentStore::appendUpload" << "cannot truncate partial" << taskId;
        return false;
    }
    upload->received += bytes.size();
    upload->digest->add(bytes.constData(), bytes.size());
    if (upload->received - upload->writeBackStart >= kWriteBackStep) {
        ::sync_file_range(upload->fd, off_t(upload->writeBackStart), off_t(upload->received - upload->writeBackStart),
                          SYNC_FILE_RANGE_WRITE);
        upload->writeBackStart = upload->received;
    }
    return true;
}

bool ContentStore::finishUpload(qint64 taskId)
{
    const std::shared_ptr<Upload> upload = d->find(taskId);
    if (!upload)
        return false;
    if (upload->held) {
        const bool complete = upload->received == upload->size;
        const bool verified = complete && upload->digest->finish() == upload->sha1;
        const bool stored = verified && d->small->put(upload->account, upload->sha1, upload->bytes);
        if (complete && !stored)
            qWarning() << "ContentStore::finishUpload" << (verified ? "cannot store content" : "content does not match its SHA-1")
                       << upload->sha1;
        d->removePartial(*upload);
        d->release(taskId);
        return stored;
    }
    if (upload->received != upload->size) {
        ::fdatasync(upload->fd);
        d->release(taskId);
        return false;
    }
    if (upload->digest->finish() != upload->sha1) {
        qWarning() << "ContentStore::finishUpload" << "content does not match its SHA-1" << upload->sha1;
        d->removePartial(*upload);
        d->release(taskId);
        return false;
    }

    // The bytes are synced before the name is given, and each folder that
    // gained an entry is synced once; the partial folder never is, since a
    // partial lost to a power cut only means sending it again.
    const QString target = d->contentPath(upload->account, upload->sha1);
    const QString prefixFolder = QFileInfo(target).absolutePath();
    const QString accountFolder = d->accountFolder(upload->account);
    const bool newAccountFolder = !QFileInfo::exists(accountFolder);
    const bool newPrefixFolder = newAccountFolder || !QFileInfo::exists(prefixFolder);
    const bool stored = ::fdatasync(upload->fd) == 0 && QDir().mkpath(prefixFolder)
                        && ::rename(nativePath(d->partPath(*upload)).constData(), nativePath(target).constData()) == 0
                        && syncFolder(prefixFolder) && (!newPrefixFolder || syncFolder(accountFolder))
                        && (!newAccountFolder || syncFolder(d->folder + QStringLiteral("/contents")));
    if (!stored) {
        qWarning() << "ContentStore::finishUpload" << "cannot store content" << upload->sha1;
        d->release(taskId);
        return false;
    }
    d->unreserve(taskId);
    d->release(taskId);
    return true;
}

void ContentStore::abortUpload(qint64 taskId)
{
    const std::shared_ptr<Upload> upload = d->find(taskId);
    if (!upload)
        return;
    if (upload->held)
        d->removePartial(*upload);
    else
        ::fdatasync(upload->fd);
    d->release(taskId);
}

void ContentStore::discardUpload(qint64 taskId)
{
    const std::shared_ptr<Upload> upload = d->find(taskId);
    if (!upload)
        return;
    d->removePartial(*upload);
    d->release(taskId);
}

int ContentStore::removeStalePartials(qint64 maxAgeSeconds)
{
    QMutexLocker locker(&d->mutex);
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-maxAgeSeconds);
    // Every file of a task id goes together, when the newest of them is old.
    struct Files {
        QDateTime newest;
        QStringList paths;
    };
    std::map<qint64, Files> byTask;
    const QFileInfoList entries = QDir(d->partialFolder()).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        bool ok = false;
        const qint64 id = entry.fileName().section(u'.', 0, 0).toLongLong(&ok);
        if (!ok || d->active.count(id) != 0)
            continue;
        Files &files = byTask[id];
        const QDateTime modified = entry.lastModified().toUTC();
        if (!files.newest.isValid() || modified > files.newest)
            files.newest = modified;
        files.paths.append(entry.filePath());
    }
    int removed = 0;
    for (const auto &[id, files] : byTask) {
        if (files.newest >= limit)
            continue;
        for (const QString &path : files.paths)
            QFile::remove(path);
        d->reserved.erase(id);
        ++removed;
    }
    return removed;
}

qint64 ContentStore::reservedBytes(qint64 account, const QString &sha1) const
{
    QMutexLocker locker(&d->mutex);
    qint64 total = 0;
    for (const auto &[id, reservation] : d->reserved) {
        if (reservation.account == account && reservation.sha1 != sha1)
            total += reservation.size;
    }
    return total;
}

bool ContentStore::removeContent(qint64 account, const QString &sha1)
{
    if (account < 0 || !isSha1(sha1))
        return false;
    QMutexLocker locker(&d->mutex);
    for (const auto &[id, upload] : d->active) {
        if (upload->account == account && upload->sha1 == sha1)
            return false;
    }
    const QString path = d->contentPath(account, sha1);
    if (::unlink(nativePath(path).constData()) == 0) {
        syncFolder(QFileInfo(path).absolutePath());
        return true;
    }
    if (errno != ENOENT)
        return false;
    return !d->small || d->small->remove(account, sha1);
}
