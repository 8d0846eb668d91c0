/*
 * Checks the two static parsers for data-port requests. bodyLength reads the 8-byte big-endian
 * length at the start of a frame and accepts only the two fixed body sizes. parseBody splits a
 * body into a DataRequest according to its leading command byte. Each row builds its body from the
 * same parts a client sends, so the sizes follow: an upload is 1 + 32 + 32 + 40 + 8 + 8 = 121
 * bytes and a download is 1 + 32 + 32 + 8 + 40 = 113 bytes.
 */
#include <QtEndian>
#include <QtTest>

#include "DataRequest.h"

// Request frames as a client writes them, and frames no client writes.
class tst_DataRequest : public QObject
{
    Q_OBJECT

private slots:
    void bodyLength_data();
    void bodyLength();
    void parseBody_data();
    void parseBody();
};

namespace {

// Encodes value as eight big-endian bytes, the form every integer in these frames takes; 121, for
// example, becomes seven zero bytes followed by 0x79.
QByteArray int64Bytes(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(value, bytes.data());
    return bytes;
}

// A fixed 32-byte token and secret and a 40-digit lower-case hex SHA-1; the parsed fields of every
// valid row are compared against these.
const QByteArray kToken = QByteArray(32, 'T');
const QByteArray kSecret = QByteArray(32, 'S');
const QByteArray kSha1 = QByteArrayLiteral("0123456789abcdef0123456789abcdef01234567");

} // namespace

void tst_DataRequest::bodyLength_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("upload") << qint64(121) << qint64(121);
    QTest::newRow("download") << qint64(113) << qint64(113);
    // Any length other than 121 or 113 yields -1. That includes zero, 112, a negative value and
    // 121 placed only in the upper four bytes, which shows that all eight bytes are read as one
    // number.
    QTest::newRow("zero") << qint64(0) << qint64(-1);
    QTest::newRow("one short of download") << qint64(112) << qint64(-1);
    QTest::newRow("huge") << qint64(0x7fffffff) << qint64(-1);
    QTest::newRow("negative") << qint64(-121) << qint64(-1);
    QTest::newRow("upload in the high bytes") << (qint64(121) << 32) << qint64(-1);
}

void tst_DataRequest::bodyLength()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, expected);
    QCOMPARE(DataRequest::bodyLength(int64Bytes(announced).constData()), expected);
}

void tst_DataRequest::parseBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("sha1");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("taskId");
    QTest::addColumn<qint64>("offset");

    // The expected digest is always the lower-case form, so the upper-case row shows that
    // parseBody normalises the case of the digits.
    const QString sha1 = QString::fromLatin1(kSha1);
    QTest::newRow("upload") << QByteArray("\x01" + kToken + kSecret + kSha1 + int64Bytes(5000000000LL) + int64Bytes(77))
                            << true << 1 << sha1 << qint64(5000000000LL) << qint64(77) << qint64(0);
    QTest::newRow("upload, upper-case digits")
        << QByteArray("\x01" + kToken + kSecret + kSha1.toUpper() + int64Bytes(1) + int64Bytes(0)) << true << 1 << sha1
        << qint64(1) << qint64(0) << qint64(0);
    // A negative size still parses as valid; refusing it is left to whoever handles the request.
    QTest::newRow("upload, negative size kept for refusal")
        << QByteArray("\x01" + kToken + kSecret + kSha1 + int64Bytes(-2) + int64Bytes(0)) << true << 1 << sha1
        << qint64(-2) << qint64(0) << qint64(0);
    QTest::newRow("download") << QByteArray("\x02" + kToken + kSecret + int64Bytes(4096) + kSha1) << true << 2 << sha1
                              << qint64(0) << qint64(0) << qint64(4096);
    // One non-hex digit leaves the frame valid but the sha1 field null.
    QTest::newRow("download, digit not hexadecimal")
        << QByteArray("\x02" + kToken + kSecret + int64Bytes(0) + kSha1.left(39) + "/") << true << 2 << QString()
        << qint64(0) << qint64(0) << qint64(0);
    // A 121-byte body under the download command is rejected, so the command byte must agree with
    // the body length.
    QTest::newRow("download command, upload length")
        << QByteArray("\x02" + kToken + kSecret + kSha1 + int64Bytes(1) + int64Bytes(0)) << false << 0 << QString()
        << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("unknown command") << QByteArray("\x03" + kToken + kSecret + int64Bytes(0) + kSha1) << false << 0
                                     << QString() << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << 0 << QString() << qint64(0) << qint64(0) << qint64(0);
}

void tst_DataRequest::parseBody()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(int, command);
    QFETCH(QString, sha1);
    QFETCH(qint64, size);
    QFETCH(qint64, taskId);
    QFETCH(qint64, offset);

    DataRequest request;
    QCOMPARE(DataRequest::parseBody(body, &request), valid);
    // Invalid rows stop here; their remaining columns are not compared.
    if (!valid)
        return;
    QCOMPARE(int(request.command), command);
    QCOMPARE(request.token, kToken);
    QCOMPARE(request.secret, kSecret);
    QCOMPARE(request.sha1, sha1);
    QCOMPARE(request.size, size);
    QCOMPARE(request.taskId, taskId);
    QCOMPARE(request.offset, offset);
}

QTEST_GUILESS_MAIN(tst_DataRequest)
#include "tst_DataRequest.moc"
