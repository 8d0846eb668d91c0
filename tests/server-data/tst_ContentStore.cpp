/*
 * Tests ContentStore on a temporary folder, driving an upload through beginUpload, appendUpload
 * and finishUpload, or abortUpload, and then checking contains, contentSize and openContent. A
 * restart is modelled by building a second store on the same folder, so what the first left on
 * disk is all the second sees. Rows choose sizes either side of SmallContentStore::kMaxSize and
 * past TrailingDigest::kTrailingBytes, so the small store, the partial file and the threaded
 * hashing each get exercised. Some tests write into the store's partial folder directly, to give
 * it leftovers it did not make itself.
 */
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "ContentStore.h"
#include "SmallContentStore.h"
#include "TrailingDigest.h"

// The store on a real folder: what it lists is complete and verified, what
// it keeps for a resume survives a restart, and nothing escapes its folder.
class tst_ContentStore : public QObject
{
    Q_OBJECT

private slots:
    void storesVerifiedContent_data();
    void storesVerifiedContent();
    void finishRefusals_data();
    void finishRefusals();
    void partialSurvivesRestart();
    void unreadablePartialStartsAfresh();
    void earlierPartialResumes_data();
    void earlierPartialResumes();
    void refusesNamesOutsideTheStore_data();
    void refusesNamesOutsideTheStore();
    void stalePartials();
    void concurrentUploads();
};

namespace {

// Any fixed account number; kAccount + 1 plays another account that must see nothing.
constexpr qint64 kAccount = 7;

// Lower-case hex of 40 characters, the only form the store accepts as a name (see the upper-case
// row of refusesNamesOutsideTheStore).
QString sha1Of(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

QByteArray readAll(std::unique_ptr<QIODevice> content)
{
    // A refused open gives a null pointer; an empty result then fails the comparison with the
    // content instead of dereferencing null.
    return content ? content->readAll() : QByteArray();
}

// Sizes above which a content is a file of its own and its upload a partial file.
const qint64 kLarge = SmallContentStore::kMaxSize + 1;

} // namespace

void tst_ContentStore::storesVerifiedContent_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("small, in the small store") << QByteArray("hello, stored world");
    // Exactly kMaxSize still belongs in the small store; kLarge is one byte more.
    QTest::newRow("largest for the small store") << QByteArray(int(SmallContentStore::kMaxSize), 's');
    QTest::newRow("large, a file of its own") << QByteArray(int(kLarge), 'l');
}

void tst_ContentStore::storesVerifiedContent()
{
    QFETCH(QByteArray, content);

    QTemporaryDir folder;
    // Held by pointer so it can be replaced by a fresh store on the same folder below.
    auto store = std::make_unique<ContentStore>(folder.path());
    const QString sha1 = sha1Of(content);

    qint64 offset = -1;
    // A previous task of 0 asks for no resume; offset starts at -1 so the comparison proves
    // beginUpload wrote it.
    const qint64 taskId = store->beginUpload(kAccount, sha1, content.size(), 0, &offset);
    QVERIFY(taskId > 0);
    QCOMPARE(offset, qint64(0));
    // Nothing is listed until finishUpload has checked the whole content.
    QVERIFY(!store->contains(kAccount, sha1));
    // Two runs of 5 bytes and the rest, so the store must join appends in order.
    QVERIFY(store->appendUpload(taskId, content.left(5)));
    QVERIFY(store->appendUpload(taskId, content.mid(5)));
    QVERIFY(store->finishUpload(taskId));

    QVERIFY(store->contains(kAccount, sha1));
    QVERIFY(!store->contains(kAccount + 1, sha1));
    QCOMPARE(store->contentSize(kAccount, sha1), qint64(content.size()));
    QCOMPARE(readAll(store->openContent(kAccount, sha1)), content);
    QVERIFY(!store->openContent(kAccount + 1, sha1));
    // A finished upload leaves nothing in the partial folder.
    QVERIFY(QDir(folder.path() + QStringLiteral("/partial")).isEmpty());

    // What was answered as stored is there after a restart, and goes when removed.
    store = std::make_unique<ContentStore>(folder.path());
    // The new store reads what the first one stored.
    QCOMPARE(readAll(store->openContent(kAccount, sha1)), content);
    QVERIFY(store->removeContent(kAccount, sha1));
    QVERIFY(!store->contains(kAccount, sha1));
    QVERIFY(!store->openContent(kAccount, sha1));
}

void tst_ContentStore::finishRefusals_data()
{
    // wrongAt of -1 flips no byte; keptForResume says whether asking again with the old task gets
    // it back at the received length.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("receivedBytes");
    QTest::addColumn<int>("wrongAt");
    QTest::addColumn<bool>("keptForResume");

    // A small content is sent again whole rather than kept in a partial file.
    QTest::newRow("small, short") << 10 << 5 << -1 << false;
    // All 10 bytes arrive, but the last one is flipped.
    QTest::newRow("small, complete but wrong") << 10 << 10 << 9 << false;
    const int partial = int(kLarge);
    QTest::newRow("partial file, short") << partial << partial / 3 << -1 << true;
    // Complete but wrong is not kept: every byte has arrived, so there is nothing left to resume.
    QTest::newRow("partial file, complete but wrong") << partial << partial << partial / 2 << false;
    // A large content is hashed by a thread that reads the partial back while it grows.
    const int large = int(TrailingDigest::kTrailingBytes) + 4321;
    QTest::newRow("large, short") << large << large / 3 << -1 << true;
    QTest::newRow("large, complete but wrong") << large << large << large / 2 << false;
}

void tst_ContentStore::finishRefusals()
{
    QFETCH(int, size);
    QFETCH(int, receivedBytes);
    QFETCH(int, wrongAt);
    QFETCH(bool, keptForResume);

    QTemporaryDir folder;
    ContentStore store(folder.path());
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char('0' + i % 10 + (i >> 12));
    const QString sha1 = sha1Of(content);
    QByteArray received = content.left(receivedBytes);
    if (wrongAt >= 0)
        received[wrongAt] = char(received.at(wrongAt) ^ 1);
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
    // In runs of several sizes, as a socket hands them over.
    for (int at = 0; at < received.size(); at += 65536 + at % 7)
        QVERIFY(store.appendUpload(taskId, received.mid(at, 65536 + at % 7)));
    // A whole content's worth more than the declared size is refused.
    QVERIFY(!store.appendUpload(taskId, QByteArray(content.size(), 'x')));
    // Refused whether short or wrong, and in neither case listed.
    QVERIFY(!store.finishUpload(taskId));
    QVERIFY(!store.contains(kAccount, sha1));

    // Asking to resume the task just refused.
    const qint64 again = store.beginUpload(kAccount, sha1, content.size(), taskId, &offset);
    QCOMPARE(again == taskId, keptForResume);
    // Kept: the same task continues from what arrived; otherwise a new task starts from 0.
    QCOMPARE(offset, keptForResume ? qint64(received.size()) : qint64(0));
    // Sending the rest from the answered offset must complete either way.
    QVERIFY(store.appendUpload(again, content.mid(int(offset))));
    QVERIFY(store.finishUpload(again));
    QCOMPARE(readAll(store.openContent(kAccount, sha1)), content);
}

void tst_ContentStore::partialSurvivesRestart()
{
    QTemporaryDir folder;
    const QByteArray content(300000, 'k');
    const QString sha1 = sha1Of(content);
    qint64 taskId = 0;
    {
        ContentStore store(folder.path());
        qint64 offset = -1;
        taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
        QVERIFY(store.appendUpload(taskId, content.left(123456)));
        // abortUpload ends the task but leaves its partial on disk for a later resume.
        store.abortUpload(taskId);
    }
    // A new store on the same folder: the restart.
    ContentStore store(folder.path());
    qint64 offset = -1;
    // Another account or another size does not get the partial.
    QVERIFY(store.beginUpload(kAccount + 1, sha1, content.size(), taskId, &offset) != taskId);
    QVERIFY(store.beginUpload(kAccount, sha1, content.size() + 1, taskId, &offset) != taskId);
    // Only the same account, sha1 and size get the old task back, at 123456 bytes received.
    QCOMPARE(store.beginUpload(kAccount, sha1, content.size(), taskId, &offset), taskId);
    QCOMPARE(offset, qint64(123456));
    QVERIFY(store.appendUpload(taskId, content.mid(123456)));
    QVERIFY(store.finishUpload(taskId));
    QCOMPARE(readAll(store.openContent(kAccount, sha1)), content);
}

void tst_ContentStore::unreadablePartialStartsAfresh()
{
    QTemporaryDir folder;
    ContentStore store(folder.path());
    const QByteArray content(int(kLarge), 'u');
    const QString sha1 = sha1Of(content);
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
    QVERIFY(store.appendUpload(taskId, content.left(100)));
    store.abortUpload(taskId);
    // The partial is named by its task number, something, then ".part"; exactly one must exist.
    const QStringList parts = QDir(folder.path() + QStringLiteral("/partial"))
                                  .entryList({QString::number(taskId) + QStringLiteral(".*.part")}, QDir::Files);
    QCOMPARE(parts.size(), 1);
    const QString part = folder.path() + QStringLiteral("/partial/") + parts.first();
    QVERIFY(QFile::remove(part));
    // A folder of the same name stands where the partial was, so the store cannot reopen it as a
    // file.
    QVERIFY(QDir().mkdir(part));

    // Resuming then starts a new task at offset 0 rather than failing.
    const qint64 fresh = store.beginUpload(kAccount, sha1, content.size(), taskId, &offset);
    QVERIFY(fresh > 0);
    QVERIFY(fresh != taskId);
    QCOMPARE(offset, qint64(0));
    QVERIFY(store.appendUpload(fresh, content));
    QVERIFY(store.finishUpload(fresh));
}

void tst_ContentStore::earlierPartialResumes_data()
{
    QTest::addColumn<QByteArray>("sideFile");
    QTest::addColumn<bool>("resumes");

    // The side file holds account, sha1 and size, one per line; "another size" appends a 1 to the
    // size digits, and "cut short" keeps only 20 characters of the sha1.
    const QByteArray sha1 = sha1Of(QByteArray(int(kLarge), 'e')).toLatin1();
    const QByteArray size = QByteArray::number(kLarge);
    QTest::newRow("complete side file") << QByteArray("7\n" + sha1 + "\n" + size + "\n") << true;
    QTest::newRow("another size") << QByteArray("7\n" + sha1 + "\n" + size + "1\n") << false;
    QTest::newRow("cut short") << QByteArray("7\n" + sha1.left(20)) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// A partial and side file left by an earlier version of the store, as a
// service updated in the middle of an upload finds them.
void tst_ContentStore::earlierPartialResumes()
{
    QFETCH(QByteArray, sideFile);
    QFETCH(bool, resumes);

    QTemporaryDir folder;
    const QByteArray content(int(kLarge), 'e');
    const QString sha1 = sha1Of(content);
    constexpr qint64 kTaskId = 4242;
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("partial"))));
    // Written under the earlier naming, "<task>.part" with a "<task>.meta" beside it, holding 3000
    // bytes.
    QFile part(folder.filePath(QStringLiteral("partial/4242.part")));
    QVERIFY(part.open(QIODevice::WriteOnly));
    part.write(content.left(3000));
    part.close();
    QFile side(folder.filePath(QStringLiteral("partial/4242.meta")));
    QVERIFY(side.open(QIODevice::WriteOnly));
    side.write(sideFile);
    side.close();

    ContentStore store(folder.path());
    // Building the store consumes the side file, whether or not it could be read.
    QVERIFY(!side.exists());
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), kTaskId, &offset);
    // Only the complete row, whose first line matches kAccount (7) and whose sha1 and size match
    // the content, resumes at 3000.
    QCOMPARE(taskId == kTaskId, resumes);
    QCOMPARE(offset, resumes ? qint64(3000) : qint64(0));
    QVERIFY(store.appendUpload(taskId, content.mid(int(offset))));
    QVERIFY(store.finishUpload(taskId));
    QCOMPARE(readAll(store.openContent(kAccount, sha1)), content);
}

void tst_ContentStore::refusesNamesOutsideTheStore_data()
{
    QTest::addColumn<qint64>("account");
    QTest::addColumn<QString>("sha1");

    const QString good = sha1Of("x");
    // Padded with '0' to 40 characters, so the length passes and only the characters refuse it.
    QTest::newRow("parent folders") << kAccount << QStringLiteral("../../../../etc/passwd").leftJustified(40, u'0');
    QTest::newRow("upper case") << kAccount << good.toUpper();
    QTest::newRow("short") << kAccount << good.left(39);
    // The sha1 is well formed; only the account is refused.
    QTest::newRow("negative account") << qint64(-1) << good;
}

void tst_ContentStore::refusesNamesOutsideTheStore()
{
    QFETCH(qint64, account);
    QFETCH(QString, sha1);

    QTemporaryDir folder;
    ContentStore store(folder.path());
    qint64 offset = -1;
    // Refusal is a task number of 0; contentSize answers -1 for what it will not name.
    QCOMPARE(store.beginUpload(account, sha1, 1, 0, &offset), qint64(0));
    QVERIFY(!store.contains(account, sha1));
    QCOMPARE(store.contentSize(account, sha1), qint64(-1));
    QVERIFY(!store.openContent(account, sha1));
}

void tst_ContentStore::stalePartials()
{
    QTemporaryDir folder;
    ContentStore store(folder.path());
    const QByteArray content(int(kLarge), 'a');
    const QString sha1 = sha1Of(content);
    qint64 offset = 0;
    // old gets one byte, recent none, and held stays open through the sweep.
    const qint64 old = store.beginUpload(kAccount, sha1, kLarge, 0, &offset);
    QVERIFY(store.appendUpload(old, content.left(1)));
    store.abortUpload(old);
    const qint64 recent = store.beginUpload(kAccount, sha1, kLarge, 0, &offset);
    store.abortUpload(recent);
    const qint64 held = store.beginUpload(kAccount, sha1, kLarge, 0, &offset);

    const QDateTime longAgo = QDateTime::currentDateTimeUtc().addDays(-3);
    const QFileInfoList files = QDir(folder.path() + QStringLiteral("/partial")).entryInfoList(QDir::Files);
    for (const QFileInfo &file : files) {
        // Every partial file except recent's is dated three days back.
        if (!file.fileName().startsWith(QString::number(recent) + u'.')) {
            QFile touched(file.absoluteFilePath());
            QVERIFY(touched.open(QIODevice::ReadWrite));
            QVERIFY(touched.setFileTime(longAgo, QFileDevice::FileModificationTime));
        }
    }
    // With a day as the limit, only old's partial goes: recent's is fresh, and held, though
    // back-dated, is still an open task.
    QCOMPARE(store.removeStalePartials(24 * 3600), 1);

    // old's partial is gone, so asking for it gets a new task; recent still resumes.
    QCOMPARE(store.beginUpload(kAccount, sha1, kLarge, old, &offset) == old, false);
    QCOMPARE(store.beginUpload(kAccount, sha1, kLarge, recent, &offset), recent);
    // held's task survived the sweep and can still complete.
    QVERIFY(store.appendUpload(held, content));
    QVERIFY(store.finishUpload(held));
}

void tst_ContentStore::concurrentUploads()
{
    QTemporaryDir folder;
    ContentStore store(folder.path());
    constexpr int kThreads = 8;
    std::atomic<int> stored {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&store, &stored, i] {
            // Half the threads upload the same content, half their own.
            const QByteArray content = QByteArray(200000 + (i % 2) * i, char('a' + i % 2));
            qint64 offset = 0;
            const qint64 taskId = store.beginUpload(kAccount, sha1Of(content), content.size(), 0, &offset);
            bool ok = taskId > 0;
            for (int at = 0; ok && at < content.size(); at += 4096)
                ok = store.appendUpload(taskId, content.mid(at, 4096));
            if (ok && store.finishUpload(taskId))
                ++stored;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // All eight finish successfully, including the four racing on one content.
    QCOMPARE(stored.load(), kThreads);
    for (int i = 0; i < kThreads; ++i) {
        const QByteArray content = QByteArray(200000 + (i % 2) * i, char('a' + i % 2));
        // Each thread's content reads back whole, including the one shared by the four even
        // threads.
        QCOMPARE(readAll(store.openContent(kAccount, sha1Of(content))), content);
    }
}

QTEST_GUILESS_MAIN(tst_ContentStore)
#include "tst_ContentStore.moc"
