/*
 * Exercises the Windows directory-change API directly: ReadDirectoryChangesW on an overlapped
 * directory handle, with completions collected from an I/O completion port. init() creates a
 * standalone port, opens the root folder and binds it with key 42. issueRead() starts one read
 * into m_buffer through m_overlapped, and nextBatch() waits on the port, checks that the packet
 * belongs to that read and parses the records. The tests cover record layout and names, refused
 * misuse, posted packets, closing handles, overflow and removal of the watched folder. cleanup()
 * closes whichever handles are still open.
 */
#include "DirectoryChangeNotification.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <thread>

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr DWORD kBufferSize = 4096;
// Renames of files and folders, size changes and write-time changes; anything else is not
// reported.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE
                          | FILE_NOTIFY_CHANGE_LAST_WRITE;

// The pointer is valid only while text lives unchanged, so it is used only inside the call it is
// passed to.
LPCWSTR wide(const QString &text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

// Opening for writing creates the file, or truncates it if it exists; it is closed when file goes
// out of scope.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// One parsed FILE_NOTIFY_INFORMATION entry: the action and the name, decoded from UTF-16.
struct Record {
    DWORD action;
    QString name;
};

} // namespace

class TestDirectoryChangeNotification : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordsAreAlignedWithRelativeWideNames();
    void misuseIsRefused();
    void postedPacketEndsTheWait();
    void closingEndsWaitsAndPendingReads();
    void overflowIsAZeroByteCompletion();
    void removedFolderFailsTheRead();

private:
    HANDLE openFolder(const QString &path) const;
    bool issueRead();
    // Waits for the next completion and parses what the read wrote.
    bool nextBatch(QList<Record> *records, DWORD *bytes = nullptr);

    std::unique_ptr<QTemporaryDir> m_base;
    QString m_root;
    HANDLE m_port = nullptr;
    HANDLE m_directory = nullptr;
    // The records hold DWORD fields, so the buffer keeps DWORD alignment; misuseIsRefused shows an
    // offset of 2 is refused.
    alignas(DWORD) char m_buffer[kBufferSize];
    OVERLAPPED m_overlapped;
};

void TestDirectoryChangeNotification::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    m_root = m_base->path() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(m_root));
    // A zeroed OVERLAPPED for each test, as one read may have been left pending by the previous
    // one.
    m_overlapped = OVERLAPPED();
    // INVALID_HANDLE_VALUE with no existing port creates a new port not yet tied to any handle.
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    QVERIFY(m_port);
    m_directory = openFolder(m_root);
    // On failure init stops here, leaving INVALID_HANDLE_VALUE, which cleanup() checks for.
    QVERIFY(m_directory != INVALID_HANDLE_VALUE);
    // Key 42 lets nextBatch() tell this read's packets from posted ones, which carry key 0.
    QCOMPARE(CreateIoCompletionPort(m_directory, m_port, 42, 0), m_port);
}

void TestDirectoryChangeNotification::cleanup()
{
    if (m_directory && m_directory != INVALID_HANDLE_VALUE)
        CloseHandle(m_directory);
    if (m_port)
        CloseHandle(m_port);
    // Tests that close a handle themselves set it to null, so nothing is closed twice.
    m_directory = m_port = nullptr;
    m_base.reset();
}

HANDLE TestDirectoryChangeNotification::openFolder(const QString &path) const
{
    return CreateFileW(wide(path), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

bool TestDirectoryChangeNotification::issueRead()
{
    // TRUE watches the whole subtree. No byte count is asked for, because the result arrives
    // through the port as a completion.
    return ReadDirectoryChangesW(m_directory, m_buffer, kBufferSize, TRUE, kFilter, nullptr, &m_overlapped, nullptr);
}

bool TestDirectoryChangeNotification::nextBatch(QList<Record> *records, DWORD *bytesOut)
{
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *overlapped = nullptr;
    // A timeout, a failed read or a packet that is not from this read all give false.
    if (!GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, kWaitMs) || key != 42
        || overlapped != &m_overlapped)
        return false;
    if (bytesOut)
        *bytesOut = bytes;
    records->clear();
    // at is the byte offset of the current record; a zero-byte completion skips the loop and
    // yields an empty list with true.
    DWORD at = 0;
    while (bytes) {
        // Each record must start on a 4-byte boundary, and its fixed part, the three DWORDs before
        // FileName (12 bytes), must fit in what was written.
        if (at % 4 != 0 || at + offsetof(FILE_NOTIFY_INFORMATION, FileName) > bytes)
            return false;
        const auto *record = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(m_buffer + at);
        // FileNameLength is in bytes: a 10-character name needs 12 + 20 = 32 bytes from at.
        if (at + offsetof(FILE_NOTIFY_INFORMATION, FileName) + record->FileNameLength > bytes)
            return false;
        // The name is relative to the watched folder and is not null-terminated, hence the
        // explicit length of bytes / 2 UTF-16 units.
        records->append({record->Action, QString::fromUtf16(record->FileName, record->FileNameLength / 2)});
        // A zero offset marks the last record; otherwise, e.g. an offset of 36 moves the parse
        // from byte 0 to byte 36.
        if (!record->NextEntryOffset)
            break;
        at += record->NextEntryOffset;
    }
    return true;
}

void TestDirectoryChangeNotification::recordsAreAlignedWithRelativeWideNames()
{
    QVERIFY(QDir().mkpath(m_root + "/sub"));
    QVERIFY(issueRead());
    const QString name = QStringLiteral("sub/ünï文字.txt");
    QVERIFY(touch(m_root + '/' + name));

    QList<Record> records;
    QVERIFY(nextBatch(&records));
    QVERIFY(!records.isEmpty());
    QCOMPARE(records.first().action, FILE_ACTION_ADDED);
    // The name arrives with a backslash separator and non-ASCII characters intact, so the parsing
    // kept both alignment and UTF-16 width.
    QCOMPARE(records.first().name, QStringLiteral("sub\\ünï文字.txt"));
}

void TestDirectoryChangeNotification::misuseIsRefused()
{
    // A read on a handle that no port serves has nowhere to complete.
    const HANDLE unbound = openFolder(m_root);
    QVERIFY(unbound != INVALID_HANDLE_VALUE);
    QVERIFY(!ReadDirectoryChangesW(unbound, m_buffer, kBufferSize, TRUE, kFilter, nullptr, &m_overlapped, nullptr));
    QCOMPARE(GetLastError(), ERROR_INVALID_PARAMETER);
    QVERIFY(CloseHandle(unbound));
    // Closing twice is refused, and the closed handle is then refused for reads.
    QVERIFY(!CloseHandle(unbound));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    QVERIFY(!ReadDirectoryChangesW(unbound, m_buffer, kBufferSize, TRUE, kFilter, nullptr, &m_overlapped, nullptr));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);

    // The buffer is shifted by 2 bytes so it loses its DWORD alignment, which the test expects to
    // be rejected.
    QVERIFY(!ReadDirectoryChangesW(m_directory, m_buffer + 2, kBufferSize - 2, TRUE, kFilter, nullptr, &m_overlapped,
                                   nullptr));
    QCOMPARE(GetLastError(), ERROR_NOACCESS);
    // The handle is already bound to the port by init(), so binding it again fails.
    QVERIFY(!CreateIoCompletionPort(m_directory, m_port, 7, 0));

    QVERIFY(issueRead());
    // Only one read may be outstanding on a handle with the same OVERLAPPED; the second is
    // expected to fail.
    QVERIFY(!issueRead());
    QCOMPARE(GetLastError(), ERROR_INVALID_PARAMETER);

    QCOMPARE(openFolder(m_root + "/missing"), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_PATH_NOT_FOUND);
    QVERIFY(touch(m_root + "/file"));
    // A plain file cannot be opened as a folder to watch.
    QCOMPARE(openFolder(m_root + "/file"), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_DIRECTORY);
}

void TestDirectoryChangeNotification::postedPacketEndsTheWait()
{
    // Non-zero starting values show that the timed-out wait overwrites them, above all setting
    // overlapped to null.
    DWORD bytes = 1;
    ULONG_PTR key = 1;
    OVERLAPPED *overlapped = &m_overlapped;
    QVERIFY(!GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, 10));
    QCOMPARE(GetLastError(), WAIT_TIMEOUT);
    QVERIFY(!overlapped);

    // The post comes from another thread while this one waits, and the packet carries no key, byte
    // count or OVERLAPPED.
    std::thread poster([this] { PostQueuedCompletionStatus(m_port, 0, 0, nullptr); });
    QVERIFY(GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, kWaitMs));
    poster.join();
    QCOMPARE(bytes, DWORD(0));
    QCOMPARE(key, ULONG_PTR(0));
    QVERIFY(!overlapped);
}

void TestDirectoryChangeNotification::closingEndsWaitsAndPendingReads()
{
    QVERIFY(issueRead());
    QVERIFY(CloseHandle(m_directory));
    // Nulled so cleanup() does not close it again.
    m_directory = nullptr;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *overlapped = nullptr;
    QVERIFY(!GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, kWaitMs));
    // Closing the directory completes the pending read as aborted, still tied to m_overlapped.
    QCOMPARE(GetLastError(), ERROR_OPERATION_ABORTED);
    QCOMPARE(overlapped, &m_overlapped);

    std::atomic<DWORD> waitError{0};
    std::thread waiter([&] {
        DWORD b;
        ULONG_PTR k;
        OVERLAPPED *o;
        if (!GetQueuedCompletionStatus(m_port, &b, &k, &o, INFINITE))
            waitError = GetLastError();
    });
    // Gives the waiter time to block in its wait, so the close of the port lands during the wait,
    // which is the case checked.
    QThread::msleep(200); // let the waiter reach its wait
    QVERIFY(CloseHandle(m_port));
    m_port = nullptr;
    waiter.join();
    QCOMPARE(waitError.load(), ERROR_ABANDONED_WAIT_0);
}

void TestDirectoryChangeNotification::overflowIsAZeroByteCompletion()
{
    QVERIFY(issueRead());
    QVERIFY(touch(m_root + "/first"));
    QList<Record> records;
    // Consumes the first batch, leaving no read outstanding while the loop below runs.
    QVERIFY(nextBatch(&records));

    // No read is outstanding while these happen: far more than can be kept.
    for (int i = 0; i < 1500; ++i)
        QVERIFY(touch(m_root + QStringLiteral("/a-name-long-enough-to-overflow-what-is-kept-%1").arg(i)));
    // Gives the system time to note the 1500 creations before the next read is issued.
    QThread::msleep(300);
    QVERIFY(issueRead());
    // Starting at 1 shows the zero comes from the completion, the way a lost batch is told.
    DWORD bytes = 1;
    QVERIFY(nextBatch(&records, &bytes));
    QCOMPARE(bytes, DWORD(0));

    // Watching goes on after the loss.
    QVERIFY(touch(m_root + "/after"));
    bool seen = false;
    // Batches still queued for the earlier names may arrive first, so up to 100 reads are made
    // until "after" shows up.
    for (int batch = 0; batch < 100 && !seen; ++batch) {
        QVERIFY(issueRead());
        QVERIFY(nextBatch(&records));
        for (const Record &record : std::as_const(records))
            seen = seen || record.name == QLatin1String("after");
    }
    QVERIFY(seen);
}

void TestDirectoryChangeNotification::removedFolderFailsTheRead()
{
    QVERIFY(issueRead());
    QVERIFY(QDir(m_root).removeRecursively());
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *overlapped = nullptr;
    QVERIFY(!GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, kWaitMs));
    QCOMPARE(overlapped, &m_overlapped);
    // Removing the watched folder fails the pending read with access denied instead of reporting
    // the removal, and no later read is accepted.
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
    QVERIFY(!issueRead());
}

QTEST_GUILESS_MAIN(TestDirectoryChangeNotification)
#include "tst_DirectoryChangeNotification.moc"
