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
    QTest::addColumn<QString>("known");
    QTest::addColumn<bool>("hashed");

    const qint64 large = HashAhead::kMinBytes;
    QTest::newRow("large and unchanged") << large << true << false << QString() << true;
    QTest::newRow("small") << large - 1 << true << false << QString() << false;
    QTest::newRow("changed just before") << large << false << false << QString() << false;
    QTest::newRow("rewritten after, time put back") << large << true << true << QString() << false;
    // A file the worker has just placed is not read again for its own report.
    QTest::newRow("placed by the worker") << large << true << false << QStringLiteral("as it is") << false;
    QTest::newRow("changed since placed") << large << true << false << QStringLiteral("before a change") << true;
}

void tst_HashAhead::resultHoldsOnlyForTheFileAsRead()
{
    QFETCH(qint64, size);
    QFETCH(bool, settled);
    QFETCH(bool, rewrittenAfter);
    QFETCH(QString, known);
    QFETCH(bool, hashed);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("big.bin"));
    const QByteArray content = contentOf(size, 'a');
    HashAhead ahead;
    if (known == QLatin1String("before a change")) {
        QVERIFY(TestFiles::write(path, contentOf(size, 'z')));
        ahead.known(QStringLiteral("/big.bin"), FileIdentity::of(path));
    }
    QVERIFY(TestFiles::write(path, content));
    if (known == QLatin1String("as it is"))
        ahead.known(QStringLiteral("/big.bin"), FileIdentity::of(path));
    if (settled)
        letSettle();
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
