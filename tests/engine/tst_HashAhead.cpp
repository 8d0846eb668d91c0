#include "FileIdentity.h"
#include "HashAhead.h"
#include "TestFiles.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

// Hashes worked out ahead of the decision count only for the file exactly
// as it was read: never for a small file, one still settling, or one
// rewritten since, even with its modification time put back.
class tst_HashAhead : public QObject
{
    Q_OBJECT

private slots:
    void resultHoldsOnlyForTheFileAsRead_data();
    void resultHoldsOnlyForTheFileAsRead();
};

namespace {

QByteArray contentOf(qint64 size, char seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(seed + i % 251);
    return content;
}

void letSettle()
{
    QThread::msleep(ulong(HashAhead::kSettledNs / 1000000 + 50));
}

} // namespace

void tst_HashAhead::resultHoldsOnlyForTheFileAsRead_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<bool>("rewrittenAfter");
    QTest::addColumn<bool>("hashed");

    QTest::newRow("large and unchanged") << HashAhead::kMinBytes << true << false << true;
    QTest::newRow("small") << HashAhead::kMinBytes - 1 << true << false << false;
    QTest::newRow("changed just before") << HashAhead::kMinBytes << false << false << false;
    QTest::newRow("rewritten after, time put back") << HashAhead::kMinBytes << true << true << false;
}

void tst_HashAhead::resultHoldsOnlyForTheFileAsRead()
{
    QFETCH(qint64, size);
    QFETCH(bool, settled);
    QFETCH(bool, rewrittenAfter);
    QFETCH(bool, hashed);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("big.bin"));
    const QByteArray content = contentOf(size, 'a');
    QVERIFY(TestFiles::write(path, content));
    if (settled)
        letSettle();
    HashAhead ahead;
    ahead.request(QStringLiteral("/big.bin"), path);
    QTRY_VERIFY(ahead.idle());
    if (rewrittenAfter)
        QVERIFY(TestFiles::overwriteKeepingTime(path, contentOf(size, 'b')));
    const std::atomic<bool> stop{false};
    const QString sha1 = ahead.take(QStringLiteral("/big.bin"), FileIdentity::of(path), stop);
    QCOMPARE(sha1, hashed ? TestFiles::sha1Hex(content) : QString());
    // A result is used once.
    QCOMPARE(ahead.take(QStringLiteral("/big.bin"), FileIdentity::of(path), stop), QString());
}

QTEST_GUILESS_MAIN(tst_HashAhead)
#include "tst_HashAhead.moc"
