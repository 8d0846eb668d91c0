/*
 * Checks that DataProtection::protect and unprotect round-trip data, refuse blobs that were
 * altered, cut short or made with another key, and keep the key file readable by its owner alone.
 * OtherPlatformRoot points KELVO_PLATFORM_ROOT at a temporary folder for the length of a scope, so
 * DataProtection::keyFilePath and the key it names lie inside that folder. Tests that need their
 * own key build the guard before their first protect call. The guard's destructor puts the saved
 * value back, so later calls use the usual key again.
 */
#include "DataProtection.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

// Blob layout the tests rely on: the magic bytes, then the nonce, the cipher text, and the tag in
// the last bytes. A blob shorter than 8 + 12 + 16 = 36 bytes cannot hold even an empty cipher
// text.
constexpr int kMagicSize = 8;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Points the platform layer at another folder, as another user's profile would be.
class OtherPlatformRoot
{
public:
    // The saved value is written back by the destructor, so the change lasts only for the guard's
    // scope.
    explicit OtherPlatformRoot(const QString &root) : m_saved(qgetenv("KELVO_PLATFORM_ROOT"))
    {
        qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(root));
    }
    ~OtherPlatformRoot() { qputenv("KELVO_PLATFORM_ROOT", m_saved); }

private:
    QByteArray m_saved;
};

} // namespace

class tst_DataProtection : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void alteredBlobIsRefused_data();
    void alteredBlobIsRefused();
    void otherKeyIsRefused();
    void keyFileIsOwnerOnly();
    void keyFileUnreadableByOtherUser();
    void firstUseFromSeveralThreadsAgreesOnOneKey();
    void badKeyFileIsNotUsed();
};

// Covers empty input, text, binary with zero bytes, and a long buffer of 70000 bytes.
void tst_DataProtection::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("token-0123456789");
    // The explicit length of 6 keeps the embedded zero bytes, which the plain char pointer
    // constructor would stop at.
    QTest::newRow("binary") << QByteArray("\0\x01\xff\x00zz", 6);
    QTest::newRow("long") << QByteArray(70000, 'k');
}

void tst_DataProtection::roundTrip()
{
    QFETCH(QByteArray, plain);
    QByteArray blob;
    QVERIFY(DataProtection::protect(plain, &blob));
    QVERIFY(DataProtection::looksProtected(blob));
    // An empty array is contained in every array, so the check that the plain text does not appear
    // only means something for non-empty rows.
    QVERIFY(!blob.contains(plain) || plain.isEmpty());
    QByteArray again;
    QVERIFY(DataProtection::protect(plain, &again));
    // Protecting the same input twice must give different blobs, so each call must bring in
    // something random, such as the nonce.
    QVERIFY(again != blob);
    QByteArray opened;
    QVERIFY(DataProtection::unprotect(blob, &opened));
    QCOMPARE(opened, plain);
}

void tst_DataProtection::alteredBlobIsRefused_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("magic") << 2;
    QTest::newRow("nonce") << kMagicSize + 3;
    QTest::newRow("cipher text") << kMagicSize + kNonceSize + 1;
    QTest::newRow("tag") << -1;
}

void tst_DataProtection::alteredBlobIsRefused()
{
    QFETCH(int, offset);
    QByteArray blob;
    QVERIFY(DataProtection::protect("secret value", &blob));
    // A negative offset counts from the end, so -1 picks the last byte, which lies in the tag.
    // With 12 bytes of plain text the blob would be 36 + 12 = 48 bytes long, and at would be 47.
    const int at = offset < 0 ? int(blob.size()) + offset : offset;
    // XOR with 0x20 flips one bit, so the byte always changes.
    blob[at] = char(blob.at(at) ^ 0x20);
    QByteArray opened = "untouched";
    QVERIFY(!DataProtection::unprotect(blob, &opened));
    // A refused blob must leave the output untouched.
    QCOMPARE(opened, QByteArray("untouched"));
    // One byte below the smallest possible blob (35 bytes) must also be refused.
    QVERIFY(!DataProtection::unprotect(blob.left(kMagicSize + kNonceSize + kTagSize - 1), &opened));
}

void tst_DataProtection::otherKeyIsRefused()
{
    QTemporaryDir other;
    QVERIFY(other.isValid());
    QByteArray foreign;
    {
        // Inside this block the key lies under the other folder. Once the block ends the usual key
        // is back, so unprotect below uses a different key.
        OtherPlatformRoot root(other.path());
        QVERIFY(DataProtection::protect("theirs", &foreign));
    }
    QByteArray opened;
    QVERIFY(!DataProtection::unprotect(foreign, &opened));
    QVERIFY(opened.isEmpty());
}

void tst_DataProtection::keyFileIsOwnerOnly()
{
    QByteArray blob;
    QVERIFY(DataProtection::protect("x", &blob));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(DataProtection::keyFilePath()).constData(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QCOMPARE(info.st_uid, ::geteuid());
}

void tst_DataProtection::keyFileUnreadableByOtherUser()
{
    if (::geteuid() != 0)
        QSKIP("switching to another user needs root");
    // Folders the other user may pass through, so that only the key file's own mode can stop it.
    QTemporaryDir fresh;
    QVERIFY(fresh.isValid());
    const QString users = fresh.path() + QStringLiteral("/users");
    // The key file must end up below users/<euid> in the new root; the check after protect
    // confirms this.
    const QString own = users + QStringLiteral("/%1").arg(::geteuid());
    QVERIFY(QDir().mkpath(own));
    // Mode 0711 lets other users pass through these folders but not list them.
    for (const QString &folder : {fresh.path(), users, own})
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
    OtherPlatformRoot root(fresh.path());
    QByteArray blob;
    QVERIFY(DataProtection::protect("x", &blob));
    const QByteArray keyFile = QFile::encodeName(DataProtection::keyFilePath());
    QVERIFY(keyFile.startsWith(QFile::encodeName(own)));

    const passwd *other = ::getpwnam("nobody");
    if (!other)
        QSKIP("the account nobody is needed");
    // Exit codes: 4 the file cannot even be seen, 3 it could be opened, 0 refused.
    const int result = OtherUser::run(other->pw_uid, other->pw_gid, [&keyFile]() {
        struct stat info {};
        if (::stat(keyFile.constData(), &info) != 0)
            return 4;
        const int fd = ::open(keyFile.constData(), O_RDONLY);
        return fd >= 0 ? 3 : (errno == EACCES ? 0 : 5);
    });
    // Only 0 passes: the other user can stat the file through the folders, yet opening it is
    // refused because of the file's own mode.
    QCOMPARE(result, 0);
}

void tst_DataProtection::firstUseFromSeveralThreadsAgreesOnOneKey()
{
    QTemporaryDir fresh;
    QVERIFY(fresh.isValid());
    OtherPlatformRoot root(fresh.path());
    constexpr int kThreads = 4;
    QByteArray blobs[kThreads];
    std::atomic<int> failures{0};
    QList<QThread *> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread gets its own index by value and writes only its own slot in blobs, so the
        // threads share no output.
        threads << QThread::create([&, i] {
            if (!DataProtection::protect(QByteArray::number(i), &blobs[i]))
                ++failures;
        });
    }
    for (QThread *thread : std::as_const(threads))
        thread->start();
    for (QThread *thread : std::as_const(threads)) {
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    QCOMPARE(failures.load(), 0);
    // Every blob opens with the key that is in place once all threads are done, which holds only
    // if all four threads used the same key.
    for (int i = 0; i < kThreads; ++i) {
        QByteArray opened;
        QVERIFY(DataProtection::unprotect(blobs[i], &opened));
        QCOMPARE(opened, QByteArray::number(i));
    }
}

void tst_DataProtection::badKeyFileIsNotUsed()
{
    QTemporaryDir fresh;
    QVERIFY(fresh.isValid());
    OtherPlatformRoot root(fresh.path());
    QFile key(DataProtection::keyFilePath());
    QVERIFY(key.open(QIODevice::WriteOnly));
    // Five bytes cannot be a whole key, and protect must fail rather than use it.
    key.write("short");
    key.close();
    QByteArray blob;
    QVERIFY(!DataProtection::protect("x", &blob));
}

QTEST_GUILESS_MAIN(tst_DataProtection)
#include "tst_DataProtection.moc"
