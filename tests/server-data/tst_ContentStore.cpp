#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "ContentStore.h"

// The store on a real folder: what it lists is complete and verified, what
// it keeps for a resume survives a restart, and nothing escapes its folder.
class tst_ContentStore : public QObject
{
    Q_OBJECT

private slots:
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

constexpr qint64 kAccount = 7;

QString sha1Of(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

QByteArray readAll(std::unique_ptr<QFile> file)
{
    return file ? file->readAll() : QByteArray();
}

} // namespace

void tst_ContentStore::storesVerifiedContent()
{
    QTemporaryDir folder;
    ContentStore store(folder.path());
    const QByteArray content("hello, stored world");
    const QString sha1 = sha1Of(content);

    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
    QVERIFY(taskId > 0);
    QCOMPARE(offset, qint64(0));
    QVERIFY(!store.contains(kAccount, sha1));
    QVERIFY(store.appendUpload(taskId, content.left(5)));
    QVERIFY(store.appendUpload(taskId, content.mid(5)));
    QVERIFY(store.finishUpload(taskId));

    QVERIFY(store.contains(kAccount, sha1));
    QVERIFY(!store.contains(kAccount + 1, sha1));
    QCOMPARE(store.contentSize(kAccount, sha1), qint64(content.size()));
    QCOMPARE(readAll(store.openContent(kAccount, sha1)), content);
    QVERIFY(!store.openContent(kAccount + 1, sha1));
    QVERIFY(QDir(folder.path() + QStringLiteral("/partial")).isEmpty());
}

void tst_ContentStore::finishRefusals_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("keptForResume");

    // The announced content is "0123456789".
    QTest::newRow("short") << QByteArray("01234") << true;
    QTest::newRow("complete but wrong") << QByteArray("0123456780") << false;
}

void tst_ContentStore::finishRefusals()
{
    QFETCH(QByteArray, received);
    QFETCH(bool, keptForResume);

    QTemporaryDir folder;
    ContentStore store(folder.path());
    const QByteArray content("0123456789");
    const QString sha1 = sha1Of(content);
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
    QVERIFY(store.appendUpload(taskId, received));
    QVERIFY(!store.appendUpload(taskId, QByteArray(content.size(), 'x')));
    QVERIFY(!store.finishUpload(taskId));
    QVERIFY(!store.contains(kAccount, sha1));

    const qint64 again = store.beginUpload(kAccount, sha1, content.size(), taskId, &offset);
    QCOMPARE(again == taskId, keptForResume);
    QCOMPARE(offset, keptForResume ? qint64(received.size()) : qint64(0));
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
        store.abortUpload(taskId);
    }
    ContentStore store(folder.path());
    qint64 offset = -1;
    // Another account or another size does not get the partial.
    QVERIFY(store.beginUpload(kAccount + 1, sha1, content.size(), taskId, &offset) != taskId);
    QVERIFY(store.beginUpload(kAccount, sha1, content.size() + 1, taskId, &offset) != taskId);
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
    const QByteArray content(10000, 'u');
    const QString sha1 = sha1Of(content);
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), 0, &offset);
    QVERIFY(store.appendUpload(taskId, content.left(100)));
    store.abortUpload(taskId);
    const QStringList parts = QDir(folder.path() + QStringLiteral("/partial"))
                                  .entryList({QString::number(taskId) + QStringLiteral(".*.part")}, QDir::Files);
    QCOMPARE(parts.size(), 1);
    const QString part = folder.path() + QStringLiteral("/partial/") + parts.first();
    QVERIFY(QFile::remove(part));
    QVERIFY(QDir().mkdir(part));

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

    const QByteArray sha1 = sha1Of(QByteArray(5000, 'e')).toLatin1();
    QTest::newRow("complete side file") << QByteArray("7\n" + sha1 + "\n5000\n") << true;
    QTest::newRow("another size") << QByteArray("7\n" + sha1 + "\n4999\n") << false;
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
    const QByteArray content(5000, 'e');
    const QString sha1 = sha1Of(content);
    constexpr qint64 kTaskId = 4242;
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("partial"))));
    QFile part(folder.filePath(QStringLiteral("partial/4242.part")));
    QVERIFY(part.open(QIODevice::WriteOnly));
    part.write(content.left(3000));
    part.close();
    QFile side(folder.filePath(QStringLiteral("partial/4242.meta")));
    QVERIFY(side.open(QIODevice::WriteOnly));
    side.write(sideFile);
    side.close();

    ContentStore store(folder.path());
    QVERIFY(!side.exists());
    qint64 offset = -1;
    const qint64 taskId = store.beginUpload(kAccount, sha1, content.size(), kTaskId, &offset);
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
    QTest::newRow("parent folders") << kAccount << QStringLiteral("../../../../etc/passwd").leftJustified(40, u'0');
    QTest::newRow("upper case") << kAccount << good.toUpper();
    QTest::newRow("short") << kAccount << good.left(39);
    QTest::newRow("negative account") << qint64(-1) << good;
}

void tst_ContentStore::refusesNamesOutsideTheStore()
{
    QFETCH(qint64, account);
    QFETCH(QString, sha1);

    QTemporaryDir folder;
    ContentStore store(folder.path());
    qint64 offset = -1;
    QCOMPARE(store.beginUpload(account, sha1, 1, 0, &offset), qint64(0));
    QVERIFY(!store.contains(account, sha1));
    QCOMPARE(store.contentSize(account, sha1), qint64(-1));
    QVERIFY(!store.openContent(account, sha1));
}

void tst_ContentStore::stalePartials()
{
    QTemporaryDir folder;
    ContentStore store(folder.path());
    const QString sha1 = sha1Of("abc");
    qint64 offset = 0;
    const qint64 old = store.beginUpload(kAccount, sha1, 3, 0, &offset);
    QVERIFY(store.appendUpload(old, "a"));
    store.abortUpload(old);
    const qint64 recent = store.beginUpload(kAccount, sha1, 3, 0, &offset);
    store.abortUpload(recent);
    const qint64 held = store.beginUpload(kAccount, sha1, 3, 0, &offset);

    const QDateTime longAgo = QDateTime::currentDateTimeUtc().addDays(-3);
    const QFileInfoList files = QDir(folder.path() + QStringLiteral("/partial")).entryInfoList(QDir::Files);
    for (const QFileInfo &file : files) {
        if (!file.fileName().startsWith(QString::number(recent) + u'.')) {
            QFile touched(file.absoluteFilePath());
            QVERIFY(touched.open(QIODevice::ReadWrite));
            QVERIFY(touched.setFileTime(longAgo, QFileDevice::FileModificationTime));
        }
    }
    QCOMPARE(store.removeStalePartials(24 * 3600), 1);

    QCOMPARE(store.beginUpload(kAccount, sha1, 3, old, &offset) == old, false);
    QCOMPARE(store.beginUpload(kAccount, sha1, 3, recent, &offset), recent);
    QVERIFY(store.appendUpload(held, "abc"));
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
    QCOMPARE(stored.load(), kThreads);
    for (int i = 0; i < kThreads; ++i) {
        const QByteArray content = QByteArray(200000 + (i % 2) * i, char('a' + i % 2));
        QCOMPARE(readAll(store.openContent(kAccount, sha1Of(content))), content);
    }
}

QTEST_GUILESS_MAIN(tst_ContentStore)
#include "tst_ContentStore.moc"
