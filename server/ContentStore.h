#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <memory>

class QIODevice;

// The service's file contents, one file per account and SHA-1, written under
// a temporary name, synced and renamed into place: a content that is listed
// is complete and verified. Partial uploads are kept per task id so that an
// interrupted upload continues from the bytes already received. Small
// contents are held in memory while they arrive and kept in a
// SmallContentStore instead of files of their own. Contents are kept per
// account, so one account learns nothing of another's files. Thread-safe.
class ContentStore
{
public:
    enum class Mode {
        // Makes its folders, takes up partial uploads and keeps small
        // contents in their database, made when there is none.
        Serve,
        // As Serve, but the small contents' database is only read and never
        // made: a damaged or missing one is left for its owner to recover,
        // and new small contents are kept as files meanwhile.
        ServeSmallReadOnly,
        // Reads only: nothing is made, renamed or written, so a running
        // service's store can be looked at beside it.
        Inspect,
    };

    // Layout below `folder`: contents/<account>/<sha1 prefix>/<sha1>,
    // partial/<task id>.<account>.<size>.<sha1>.part, small.db.
    explicit ContentStore(const QString &folder, Mode mode = Mode::Serve);
    ~ContentStore();

    static QString smallStoreFile(const QString &folder);
    // What SQLite's own check found wrong with the small contents' database
    // when it was opened only to be read; empty when it is sound or absent.
    QString smallStoreProblem() const;

    bool contains(qint64 account, const QString &sha1) const;
    // Size of a stored content, -1 when absent.
    qint64 contentSize(qint64 account, const QString &sha1) const;
    // The stored content opened for reading (a file, or the bytes of a small
    // content), null when absent.
    std::unique_ptr<QIODevice> openContent(qint64 account, const QString &sha1) const;

    // A partial upload for (account, sha1, size): the existing one when
    // `taskId` names a partial of that same content, else a new one.
    // Returns the task id and sets `offset` to the bytes already held;
    // 0 on failure.
    qint64 beginUpload(qint64 account, const QString &sha1, qint64 size, qint64 taskId, qint64 *offset);
    // Appends received bytes to the partial upload; false on a write error.
    bool appendUpload(qint64 taskId, const QByteArray &bytes);
    // Verifies the partial's SHA-1 and size and moves it into place; the
    // partial is removed either way when it is complete but wrong.
    bool finishUpload(qint64 taskId);
    // Ends an upload that stops short: what was received is synced to disk
    // and kept for a later beginUpload with the same task id (a small
    // content's bytes are dropped).
    void abortUpload(qint64 taskId);
    // Ends an upload and removes what it received, for a content stored meanwhile.
    void discardUpload(qint64 taskId);
    // Removes partial uploads untouched for longer than `maxAgeSeconds`.
    int removeStalePartials(qint64 maxAgeSeconds);
    // Declared sizes of the account's partial uploads, but for those of
    // `sha1`: what the store has promised to hold for it.
    qint64 reservedBytes(qint64 account, const QString &sha1) const;
    // Removes a stored content unless an upload of it is under way.
    bool removeContent(qint64 account, const QString &sha1);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
