/*
 * Unit tests that call the server's address limits, frame decoder, path rules, password hashing,
 * HTTP head parser, settings loader and database directly, with no running server. Most tests are
 * table-driven: a _data slot adds named rows and the matching slot fetches one row at a time with
 * QFETCH. The settings and database tests write into a QTemporaryDir, so every row starts from a
 * fresh file. The last test reaches the SQLite file through a separate named QSqlDatabase
 * connection to rebuild an older token table before ServerDatabase reopens it.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "AddressLimits.h"
#include "FrameDecoder.h"
#include "HttpRequestParser.h"
#include "PasswordHash.h"
#include "ServerDatabase.h"
#include "ServerPath.h"
#include "ServerSettings.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <thread>

// The service's parsers and rules, each fed the inputs a hostile or careless
// client could send.
class tst_ServerUnits : public QObject
{
    Q_OBJECT

private slots:
    void addressPlaces_data();
    void addressPlaces();
    void frames_data();
    void frames();
    void framesArriveInPieces();
    void itemPaths_data();
    void itemPaths();
    void pathParts();
    void passwordHashes();
    void httpHeads_data();
    void httpHeads();
    void settings_data();
    void settings();
    void booleanSpellings_data();
    void booleanSpellings();
    void idleTimeoutOutlastsClientWatchdog();
    void authorityFromShortLivedThreads();
    void earlierDatabaseLetsComputersShareAName();
};

// Prepends the payload's size as four big-endian bytes, the form FrameDecoder reads; for example
// "abc" becomes 00 00 00 03 followed by the three letters.
static QByteArray frame(const QByteArray &payload)
{
    // Uninitialized is enough because qToBigEndian on the next line writes all four bytes.
    QByteArray length(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), length.data());
    return length + payload;
}

// Row columns: spoken holds indexes of held tickets marked with spoke(), and unread holds indexes
// the callback reports as having bytes waiting. In "the oldest spoke", ticket 0 is no longer
// silent, so ticket 1 is the oldest silent one and is the one displaced.
void tst_ServerUnits::addressPlaces_data()
{
    QTest::addColumn<QList<int>>("spoken");
    QTest::addColumn<QList<int>>("unread");
    // Which of the three held connections gives way to a fourth, -1 for none.
    QTest::addColumn<int>("displaced");

    QTest::newRow("all silent: the oldest") << QList<int>{} << QList<int>{} << 0;
    QTest::newRow("the oldest spoke") << QList<int>{0} << QList<int>{} << 1;
    QTest::newRow("the oldest has unread bytes") << QList<int>{} << QList<int>{0} << 1;
    QTest::newRow("only the youngest silent") << QList<int>{0, 1} << QList<int>{} << 2;
    QTest::newRow("every one spoke") << QList<int>{0, 1, 2} << QList<int>{} << -1;
    // Ticket 0 and ticket 2 spoke, and ticket 1 has unread bytes, so no candidate is left and the
    // newcomer is refused.
    QTest::newRow("spoke or unread") << QList<int>{0, 2} << QList<int>{1} << -1;
}

// One address holds three places; a newcomer takes the place of the
// oldest that has sent nothing, counting unread bytes as sent.
void tst_ServerUnits::addressPlaces()
{
    QFETCH(QList<int>, spoken);
    QFETCH(QList<int>, unread);
    QFETCH(int, displaced);

    // Allows three connections per address.
    AddressLimits limits(3);
    const QHostAddress peer(QStringLiteral("127.0.0.7"));
    QList<AddressLimits::Ticket> held;
    // Fills the address. Each admit reports any displaced ticket through its second argument, and
    // that value must stay 0 while there is still room.
    for (int i = 0; i < 3; ++i) {
        AddressLimits::Ticket none = 0;
        held.append(limits.admit(peer, &none));
        QVERIFY(held.last() != 0);
        QCOMPARE(none, AddressLimits::Ticket(0));
    }
    for (const int i : spoken)
        limits.spoke(held[i]);
    QList<AddressLimits::Ticket> asked;
    // Callback that admit uses to confirm a silent candidate. It records every ticket it is asked
    // about, and it answers false for indexes listed in unread.
    const auto stillSilent = [&](AddressLimits::Ticket ticket) {
        asked.append(ticket);
        return !unread.contains(int(held.indexOf(ticket)));
    };
    // Without room to give, a full address refuses.
    QCOMPARE(limits.admit(peer), AddressLimits::Ticket(0));

    AddressLimits::Ticket gone = 0;
    // With the callback, admit may displace one silent ticket and write it into gone.
    const AddressLimits::Ticket newcomer = limits.admit(peer, &gone, stillSilent);
    // A nonzero newcomer ticket is expected exactly when the row names a connection to displace.
    QCOMPARE(newcomer != 0, displaced >= 0);
    QCOMPARE(gone, displaced >= 0 ? held[displaced] : AddressLimits::Ticket(0));
    // The count stays at 3 in every row, because a displacement swaps one ticket for another.
    QCOMPARE(limits.held(peer), 3);
    // admit must only consult the callback about tickets that never called spoke().
    for (const AddressLimits::Ticket ticket : std::as_const(asked))
        QVERIFY2(!spoken.contains(int(held.indexOf(ticket))), "a connection known to have spoken was asked about");
    // The displaced one's release is ignored; a held one's frees its place.
    if (displaced >= 0)
        limits.release(held[displaced]);
    QCOMPARE(limits.held(peer), 3);
    // Releases the newcomer if it was admitted, otherwise the still-held oldest ticket, so exactly
    // one real place is freed.
    limits.release(newcomer ? newcomer : held[0]);
    QCOMPARE(limits.held(peer), 2);
    QVERIFY(limits.admit(QHostAddress(QStringLiteral("127.0.0.8"))) != 0);
    // The IPv4-mapped IPv6 spelling of the same peer reads the same count of 2. held therefore
    // treats both forms as one address.
    QCOMPARE(limits.held(QHostAddress(QStringLiteral("::ffff:127.0.0.7"))), 2);
}

// Row columns: the bytes fed in one call, the frames that call returns, whether the decoder ends
// in error, and whether part of a frame is still buffered. With the 1024-byte limit, length 0x401
// (1025) is one over and fails, while exactly 1024 passes.
void tst_ServerUnits::frames_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("partial");

    QTest::newRow("one frame") << frame("abc") << QList<QByteArray>{"abc"} << false << false;
    QTest::newRow("two frames in one read") << frame("ab") + frame("cde") << QList<QByteArray>{"ab", "cde"} << false << false;
    // The length announces three bytes that never arrive. The result is a partial frame, not an
    // error.
    QTest::newRow("length only") << QByteArray::fromHex("00000003") << QList<QByteArray>{} << false << true;
    QTest::newRow("frame then half") << frame("x") + QByteArray::fromHex("000000") << QList<QByteArray>{"x"} << false << true;
    // A zero length is refused, not returned as an empty frame.
    QTest::newRow("zero length") << QByteArray::fromHex("00000000") << QList<QByteArray>{} << true << false;
    QTest::newRow("top bit set") << QByteArray::fromHex("80000001ff") << QList<QByteArray>{} << true << false;
    QTest::newRow("0x7FFFFFFF") << QByteArray::fromHex("7fffffff00") << QList<QByteArray>{} << true << false;
    QTest::newRow("just above limit") << QByteArray::fromHex("00000401") << QList<QByteArray>{} << true << false;
    QTest::newRow("at limit") << frame(QByteArray(1024, 'z')) << QList<QByteArray>{QByteArray(1024, 'z')} << false << false;
    // A frame decoded before the bad length is still returned, and the error flag is set as well.
    QTest::newRow("good frame before bad length") << frame("ok") + QByteArray::fromHex("ffffffff")
                                                  << QList<QByteArray>{"ok"} << true << false;
}

void tst_ServerUnits::frames()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(bool, error);
    QFETCH(bool, partial);

    // The argument is the largest payload accepted; the "at limit" and "just above limit" rows
    // depend on it being 1024.
    FrameDecoder decoder(1024);
    QCOMPARE(decoder.feed(input), expected);
    QCOMPARE(decoder.hasError(), error);
    QCOMPARE(decoder.hasPartialFrame(), partial);
    // Once in error, the decoder stays stopped: a later valid frame yields nothing.
    if (error)
        QVERIFY(decoder.feed(frame("later")).isEmpty());
}

// Feeds one byte per call, so the decoder must carry both the length prefix and the payload across
// calls, and it must end with nothing buffered.
void tst_ServerUnits::framesArriveInPieces()
{
    const QByteArray stream = frame("first") + frame("second");
    FrameDecoder decoder(1024);
    QList<QByteArray> frames;
    for (const char byte : stream)
        frames += decoder.feed(QByteArray(1, byte));
    QCOMPARE(frames, (QList<QByteArray>{"first", "second"}));
    QVERIFY(!decoder.hasPartialFrame());
}

// Valid item paths start with "/" and have non-empty components. They contain no "." or ".."
// component, no backslash, and no control character, including NUL and 0x7F. A component may be at
// most 255 characters: 256 fails and 255 passes.
void tst_ServerUnits::itemPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("valid");

    QTest::newRow("top-level file") << QStringLiteral("/a.txt") << true;
    QTest::newRow("nested") << QStringLiteral("/docs/2024/report.pdf") << true;
    QTest::newRow("chinese") << QStringLiteral("/文档/报告.txt") << true;
    QTest::newRow("dot in name") << QStringLiteral("/.hidden") << true;
    // "%" and "_" are accepted as ordinary name characters.
    QTest::newRow("percent and underscore") << QStringLiteral("/50%_off") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("root") << QStringLiteral("/") << false;
    QTest::newRow("relative") << QStringLiteral("a.txt") << false;
    QTest::newRow("empty component") << QStringLiteral("/a//b") << false;
    QTest::newRow("trailing slash") << QStringLiteral("/a/") << false;
    QTest::newRow("dot component") << QStringLiteral("/a/./b") << false;
    QTest::newRow("dot-dot component") << QStringLiteral("/a/../b") << false;
    QTest::newRow("dot-dot at end") << QStringLiteral("/a/..") << false;
    QTest::newRow("backslash") << QStringLiteral("/a\\b") << false;
    QTest::newRow("newline") << QStringLiteral("/a\nb") << false;
    QTest::newRow("nul") << QStringLiteral("/a") + QChar(0) + QStringLiteral("b") << false;
    QTest::newRow("delete char") << QStringLiteral("/a\x7f") << false;
    QTest::newRow("name too long") << QStringLiteral("/") + QString(256, QLatin1Char('n')) << false;
    QTest::newRow("longest name") << QStringLiteral("/") + QString(255, QLatin1Char('n')) << true;
}

void tst_ServerUnits::itemPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, valid);
    QCOMPARE(ServerPath::isValidItemPath(path), valid);
}

// join must accept a parent with a trailing slash without doubling it. parentOf of a top-level
// item is "/", and keyOf lowercases accented capitals too.
void tst_ServerUnits::pathParts()
{
    // The same splitting the client uses, so items round-trip unchanged.
    QCOMPARE(ServerPath::join(QStringLiteral("/"), QStringLiteral("a.txt")), QStringLiteral("/a.txt"));
    QCOMPARE(ServerPath::join(QStringLiteral("/docs/"), QStringLiteral("a.txt")), QStringLiteral("/docs/a.txt"));
    QCOMPARE(ServerPath::parentOf(QStringLiteral("/docs/a.txt")), QStringLiteral("/docs"));
    QCOMPARE(ServerPath::parentOf(QStringLiteral("/a.txt")), QStringLiteral("/"));
    QCOMPARE(ServerPath::nameOf(QStringLiteral("/docs/a.txt")), QStringLiteral("a.txt"));
    QCOMPARE(ServerPath::keyOf(QStringLiteral("/Ä/ÉCOLE.TXT")), QStringLiteral("/ä/école.txt"));

    // decodeUtf8 returns false both for bytes that are not UTF-8 and for a cut-off sequence: the
    // last case stops two bytes into a three-byte character.
    QString text;
    QVERIFY(ServerPath::decodeUtf8("/\xe6\x96\x87", &text));
    QCOMPARE(text, QStringLiteral("/文"));
    QVERIFY(!ServerPath::decodeUtf8("/\xff\xfe", &text));
    QVERIFY(!ServerPath::decodeUtf8("/\xe6\x96", &text));
}

void tst_ServerUnits::passwordHashes()
{
    // The same count, 1000, is passed on every create in these tests.
    const QByteArray stored = PasswordHash::create("correct horse", 1000);
    QVERIFY(PasswordHash::verify("correct horse", stored));
    QVERIFY(!PasswordHash::verify("correct horsE", stored));
    // An empty password must not match either.
    QVERIFY(!PasswordHash::verify("", stored));
    // The stored text must not contain the password itself.
    QVERIFY(!stored.contains("correct"));
    // Salted: the same password never gives the same text twice.
    QVERIFY(PasswordHash::create("correct horse", 1000) != stored);

    QByteArray tampered = stored;
    // Flips the last character between '0' and '1', so the tampered text always differs from
    // stored in exactly one place.
    tampered[tampered.size() - 1] = tampered.endsWith('0') ? '1' : '0';
    QVERIFY(!PasswordHash::verify("correct horse", tampered));
    // The rejected forms are: empty text, text with no separators, a count field that is not a
    // number, empty salt and hash fields, and an unknown scheme name.
    for (const QByteArray &malformed : {QByteArray(), QByteArray("plain"), QByteArray("pbkdf2-sha256$x$00$00"),
                                        QByteArray("pbkdf2-sha256$1000$$"), QByteArray("md5$1$aa$bb")})
        QVERIFY2(!PasswordHash::verify("correct horse", malformed), malformed.constData());
}

// Row columns: the raw head, the expected state, and the method and path that are checked only
// when the state is Complete. Absolute-form targets are reduced to their path, a host with no path
// becomes "/", and the query is dropped before %62 is decoded.
void tst_ServerUnits::httpHeads_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");

    const int complete = int(HttpRequestParser::State::Complete);
    const int bad = int(HttpRequestParser::State::Bad);
    QTest::newRow("origin form") << QByteArray("GET /tos.html HTTP/1.1\r\nHost: x\r\n\r\n") << complete
                                 << QByteArray("GET") << QByteArray("/tos.html");
    QTest::newRow("absolute form") << QByteArray("GET http://127.0.0.1:8080/index/updatelog HTTP/1.1\r\n\r\n")
                                   << complete << QByteArray("GET") << QByteArray("/index/updatelog");
    QTest::newRow("absolute without path") << QByteArray("GET http://host HTTP/1.0\r\n\r\n") << complete
                                           << QByteArray("GET") << QByteArray("/");
    QTest::newRow("query dropped, percent decoded") << QByteArray("HEAD /s/a%62c?x=1 HTTP/1.1\r\n\r\n") << complete
                                                    << QByteArray("HEAD") << QByteArray("/s/abc");
    QTest::newRow("incomplete head") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n")
                                     << int(HttpRequestParser::State::Incomplete) << QByteArray() << QByteArray();
    QTest::newRow("not http") << QByteArray("HELLO\r\n\r\n") << bad << QByteArray() << QByteArray();
    QTest::newRow("relative target") << QByteArray("GET index HTTP/1.1\r\n\r\n") << bad << QByteArray() << QByteArray();
    // A NUL that arrives percent-encoded is refused after decoding.
    QTest::newRow("encoded nul") << QByteArray("GET /a%00b HTTP/1.1\r\n\r\n") << bad << QByteArray() << QByteArray();
    // Over 9000 bytes with no blank line must end as TooLarge rather than stay Incomplete.
    QTest::newRow("too large") << QByteArray("GET /") + QByteArray(9000, 'a') << int(HttpRequestParser::State::TooLarge)
                               << QByteArray() << QByteArray();
}

void tst_ServerUnits::httpHeads()
{
    QFETCH(QByteArray, input);
    QFETCH(int, state);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);

    HttpRequestParser parser;
    // The state is compared as an int because the row column holds an int.
    QCOMPARE(int(parser.feed(input)), state);
    if (state == int(HttpRequestParser::State::Complete)) {
        QCOMPARE(parser.method(), method);
        QCOMPARE(parser.path(), path);
    }
}

// Row columns: the INI text, whether load succeeds, and three values checked on success. The first
// row gives the defaults an empty file must leave in place. Any single bad value fails the whole
// load.
void tst_ServerUnits::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("apiPort");
    QTest::addColumn<int>("currentVersion");
    QTest::addColumn<QString>("listen");

    QTest::newRow("empty file keeps defaults") << QByteArray("") << true << 8443 << 65792 << QStringLiteral("127.0.0.1");
    QTest::newRow("values") << QByteArray("[server]\napi_port=9443\ncurrent_version=65793\nlisten=::1\n") << true << 9443
                            << 65793 << QStringLiteral("::1");
    QTest::newRow("port out of range") << QByteArray("[server]\napi_port=70000\n") << false << 0 << 0 << QString();
    QTest::newRow("not a number") << QByteArray("[server]\nmax_frame_bytes=lots\n") << false << 0 << 0 << QString();
    QTest::newRow("limit below minimum") << QByteArray("[server]\nidle_timeout_ms=0\n") << false << 0 << 0 << QString();
    QTest::newRow("bad address") << QByteArray("[server]\nlisten=nowhere\n") << false << 0 << 0 << QString();
}

void tst_ServerUnits::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, ok);
    QFETCH(int, apiPort);
    QFETCH(int, currentVersion);
    QFETCH(QString, listen);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("s.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    ServerSettings settings;
    QString error;
    QCOMPARE(settings.load(file.fileName(), &error), ok);
    // The error text must be filled exactly when load fails.
    QCOMPARE(error.isEmpty(), ok);
    if (ok) {
        QCOMPARE(int(settings.apiPort), apiPort);
        QCOMPARE(settings.currentVersion, currentVersion);
        QCOMPARE(settings.listenAddress, QHostAddress(listen));
    }
    // A missing file is an error, not a silent load of the defaults.
    QVERIFY(!ServerSettings().load(dir.filePath(QStringLiteral("missing.ini")), &error));
}

// Accepted spellings ignore case and surrounding spaces (" on ", "no "). An inner space ("o n"),
// single letters, other numbers and the empty text are refused.
void tst_ServerUnits::booleanSpellings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("value");

    for (const char *word : {"true", "TRUE", "Yes", "on", "1", " on "})
        QTest::newRow(word) << QString::fromLatin1(word) << true << true;
    for (const char *word : {"false", "No", "OFF", "0", "no "})
        QTest::newRow(word) << QString::fromLatin1(word) << true << false;
    for (const char *word : {"", "maybe", "2", "-1", "y", "n", "enabled", "truee", "o n"})
        QTest::newRow(qPrintable(QStringLiteral("bad '%1'").arg(QLatin1String(word)))) << QString::fromLatin1(word) << false << false;
}

// Every switch of the settings file reads its spelling the same way; a
// spelling it does not know is refused rather than read as "on".
void tst_ServerUnits::booleanSpellings()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, value);

    // Starts at the opposite of the expected value, so a parse that leaves the output untouched
    // fails the comparison.
    bool parsed = !value;
    QCOMPARE(ServerSettings::parseBool(text, &parsed), valid);
    if (valid)
        QCOMPARE(parsed, value);
    // Each switch key is written alone into a fresh file. On refusal, the error must name both the
    // key and the file; on success, the load must give no warnings.
    for (const char *key : {"plain_enabled", "web_enabled"}) {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("s.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[server]\n" + QByteArray(key) + '=' + text.toUtf8() + '\n');
        file.close();
        ServerSettings settings;
        QString error;
        QStringList warnings;
        QCOMPARE(settings.load(file.fileName(), &error, &warnings), valid);
        if (!valid) {
            QVERIFY2(error.contains(QLatin1String(key)) && error.contains(file.fileName()), qPrintable(error));
            continue;
        }
        QCOMPARE(QByteArray(key) == "plain_enabled" ? settings.plainEnabled : settings.webEnabled, value);
        QVERIFY(warnings.isEmpty());
    }
}

void tst_ServerUnits::idleTimeoutOutlastsClientWatchdog()
{
    // A client pings every 15 s and gives up after 45 s; the server must never cut a live client first.
    QVERIFY(ServerSettings().idleTimeoutMs > 45000);
    // Also pins the default minimal version.
    QCOMPARE(ServerSettings().minimalVersion, 65792);
}

// Sets up one account with one 60-byte item, then queries tokens, room and readability from
// throwaway threads. Given item size 60, room for 40 more bytes and none for 41 shows the
// account's total allowance is 100, the last argument of createAccount.
void tst_ServerUnits::authorityFromShortLivedThreads()
{
    QTemporaryDir dir;
    ServerDatabase db;
    QString error;
    QVERIFY2(db.open(dir.filePath(QStringLiteral("s.db")), &error), qPrintable(error));
    QCOMPARE(db.createAccount(QStringLiteral("owner1"), QStringLiteral("o@example.com"), PasswordHash::create("pw-pw-pw", 1000), 100),
             ServerDatabase::CreateResult::Created);
    const qint64 account = db.findAccount(QStringLiteral("owner1"))->id;
    QByteArray token;
    QByteArray secret;
    QVERIFY(db.issueToken(account, QStringLiteral("desk"), &token, &secret));
    ServerDatabase::Item item;
    item.path = QStringLiteral("/a");
    // Forty hex digits. The mayRead check below passes them upper-cased, so the match must ignore
    // case.
    item.sha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    item.size = 60;
    item.revision = 1;
    QVERIFY(db.putItem(account, item));

    // The data port serves each transfer on a thread of its own; none may
    // leave a connection behind: they share the database's few question threads.
    const int connectionsBefore = int(QSqlDatabase::connectionNames().size());
    // Each thread is joined before the next one starts, so twenty separate threads each use the
    // database once.
    for (int i = 0; i < 20; ++i) {
        qint64 found = -2;
        qint64 wrongSecret = -2;
        bool room = false;
        bool noRoom = true;
        bool readable = false;
        bool unreadable = true;
        std::thread worker([&] {
            found = db.accountFor(token, secret);
            // The same secret with only its first character changed must give -1.
            wrongSecret = db.accountFor(token, QByteArray(secret).replace(0, 1, secret.startsWith('0') ? "1" : "0"));
            room = db.hasRoomFor(account, 40);
            noRoom = db.hasRoomFor(account, 41);
            readable = db.mayRead(account, item.sha1.toUpper());
            unreadable = db.mayRead(account, QString(40, QLatin1Char('f')));
        });
        worker.join();
        QCOMPARE(found, account);
        QCOMPARE(wrongSecret, qint64(-1));
        QVERIFY(room);
        QVERIFY(!noRoom);
        QVERIFY(readable);
        QVERIFY(!unreadable);
    }
    // At most four connection names may be added after twenty threads, so a thread's connection
    // must not outlive it.
    QVERIFY(int(QSqlDatabase::connectionNames().size()) <= connectionsBefore + 4);

    // Once the account is blocked, accountFor gives -1 even with the right token and secret.
    QVERIFY(db.setBlocked(account, true));
    qint64 blocked = -2;
    std::thread([&] { blocked = db.accountFor(token, secret); }).join();
    QCOMPARE(blocked, qint64(-1));
}

// Defines main without a GUI application. The slot defined after it is declared in the class, so
// it still runs.
QTEST_GUILESS_MAIN(tst_ServerUnits)
void tst_ServerUnits::earlierDatabaseLetsComputersShareAName()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s.db"));
    qint64 account = -1;
    {
        ServerDatabase db;
        QString error;
        QVERIFY2(db.open(file, &error), qPrintable(error));
        QCOMPARE(db.createAccount(QStringLiteral("owner1"), QStringLiteral("o@example.com"), PasswordHash::create("pw-pw-pw", 1000), 100),
                 ServerDatabase::CreateResult::Created);
        account = db.findAccount(QStringLiteral("owner1"))->id;
    }
    // A database from before allowed one token per computer name of an account.
    {
        // Uses a separately named connection so ServerDatabase's own connections are not touched.
        // It is closed, then removed only after the query and handle have left scope.
        QSqlDatabase old = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("earlier"));
        old.setDatabaseName(file);
        QVERIFY(old.open());
        QSqlQuery query(old);
        QVERIFY(query.exec(QStringLiteral("DROP TABLE tokens")));
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE tokens (token_hash BLOB PRIMARY KEY, secret_hash BLOB NOT NULL,"
                                          " account INTEGER NOT NULL REFERENCES accounts(id), resource TEXT NOT NULL,"
                                          " resource_key TEXT NOT NULL, created TEXT NOT NULL, UNIQUE (account, resource_key))")));
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO tokens VALUES (?, ?, ?, 'desk', 'desk', '2026-01-01T00:00:00Z')")));
        // Stores SHA-256 hashes of the token and secret, and tokenAccount must accept the plain
        // texts against them.
        query.addBindValue(QCryptographicHash::hash("earlier-token", QCryptographicHash::Sha256));
        query.addBindValue(QCryptographicHash::hash("earlier-secret", QCryptographicHash::Sha256));
        query.addBindValue(account);
        QVERIFY(query.exec());
        query.finish();
        old.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("earlier"));

    ServerDatabase db;
    QString error;
    QVERIFY2(db.open(file, &error), qPrintable(error));
    QByteArray token;
    QByteArray secret;
    // "Desk" differs from the stored 'desk' only in case, and the old UNIQUE rule had one token
    // per account and resource_key. Success here therefore means open must have changed the table.
    QVERIFY(db.issueToken(account, QStringLiteral("Desk"), &token, &secret));
    bool blocked = true;
    QCOMPARE(db.tokenAccount("earlier-token", "earlier-secret", &blocked), account);
    QVERIFY(!blocked);
    QCOMPARE(db.tokenAccount(token, secret, &blocked), account);
    // Only one resource is listed, and it reads "desk (2)".
    QCOMPARE(db.resources(account), QStringList{QStringLiteral("desk (2)")});
}

#include "tst_ServerUnits.moc"
