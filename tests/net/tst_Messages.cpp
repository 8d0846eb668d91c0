/*
 * Drives the real client singleton against a TestApiServer and checks, for each server message
 * type, exactly which signals it emits and with what arguments. It also covers GBK encoding of
 * user names, when the logged-in flag changes, reading stored credentials from another thread, and
 * credentials in diagnostic output. Each handler case connects a fresh server and records every
 * client signal except connectEvent. It then sends the case's frame followed by a fixed sentinel
 * frame and waits for the sentinel's signal, so everything sent before it has been handled. Signal
 * arguments are rendered as text, so the expected results read as plain strings.
 */
#include <QMetaMethod>
#include <QThread>
#include <QtTest>

#include "DiagnosticCapture.h"
#include "KelvoClient.h"
#include "TestApiServer.h"
#include "TreeItem.h"
#include "WireText.h"

// Every server message arrives as exactly one typed signal with the right
// values, including odd and broken messages; texts decode in the field's
// encoding; the login flag follows logins and connections; and no
// diagnostic line ever shows a credential.
class tst_Messages : public QObject
{
    Q_OBJECT

private slots:
    void metaTypes();
    void handlers_data();
    void handlers();
    void gbkUserNameRoundTrip();
    void loggedInFromSuccessUntilTheNextConnectionEvent();
    void credentialsKeptForTheDataPort();
    void noCredentialInAnyDiagnostic();
    void cleanupTestCase();
};

namespace {

KelvoClient *client()
{
    return KelvoClient::instance();
}

// SerializePartialAsString skips protobuf's check that required fields are set, so partly filled
// messages still serialize.
template<typename Message>
QByteArray body(const Message &message)
{
    return QByteArray::fromStdString(message.SerializePartialAsString());
}

// Builds a non-folder entry of size 3, so every item the client keeps renders with size 3.
FileObject object(const char *pathname, const char *filename, const char *sha1 = "abc", qint64 revision = 1)
{
    FileObject o;
    o.set_pathname(pathname);
    o.set_filename(filename);
    o.set_is_folder(false);
    o.set_sha1_checksum(sha1);
    o.set_size(3);
    o.set_revision(revision);
    o.set_is_deleted(false);
    return o;
}

// Produces {path sha1 size rRevision mMtime}, plus folder and deleted flags when set. A default
// item renders as {  0 r0 m0}, with two spaces for the empty path and digest.
QString render(const TreeItem &item)
{
    return QStringLiteral("{%1 %2 %3 r%4 m%5%6%7}")
        .arg(item.path(), item.sha1())
        .arg(item.size())
        .arg(item.revision())
        .arg(item.mtime())
        .arg(item.isFolder() ? QStringLiteral(" folder") : QString())
        .arg(item.isDeleted() ? QStringLiteral(" deleted") : QString());
}

QString render(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<TreeItem>())
        return render(value.value<TreeItem>());
    if (value.metaType() == QMetaType::fromType<QList<TreeItem>>()) {
        QStringList items;
        for (const TreeItem &item : value.value<QList<TreeItem>>())
            items.append(render(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.metaType() == QMetaType::fromType<QString>())
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    // Enums are printed as the integer read straight from the variant's storage, so expected
    // strings use numbers such as accountLoginReceived(3).
    if (value.metaType().flags() & QMetaType::IsEnumeration)
        return QString::number(*static_cast<const int *>(value.constData()));
    return value.toString();
}

// Records every signal of the client but connectEvent as "name(args)".
class SignalLog
{
public:
    // Only signals declared by the client's own class are watched, starting at methodOffset.
    // connectEvent is skipped because connecting and disconnecting emit it, and it would appear in
    // every case.
    SignalLog()
    {
        const QMetaObject *meta = client()->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal && method.name() != "connectEvent")
                m_spies.emplace_back(std::make_unique<QSignalSpy>(client(), method));
        }
    }

    // Entries come grouped by signal in declaration order, then in emission order within each
    // signal, not in overall emission order.
    QStringList entries() const
    {
        QStringList out;
        for (const auto &spy : m_spies) {
            for (const QList<QVariant> &args : *spy) {
                QStringList rendered;
                for (const QVariant &arg : args)
                    rendered.append(render(arg));
                // The spy's signature is cut at '(' so only the signal's name is kept.
                out.append(QString::fromLatin1(spy->signal().mid(0, spy->signal().indexOf('('))) + QLatin1Char('(')
                           + rendered.join(QStringLiteral(", ")) + QLatin1Char(')'));
            }
        }
        return out;
    }

private:
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
};

// The rendered signal of sentinelFrame, whose ERR_SERVICE_UNAVAILABLE error prints as 7.
const char kSentinel[] = "accountCreated(7)";

QByteArray sentinelFrame()
{
    AccountCreateResponse response;
    response.set_error(AccountCreateResponse::ERR_SERVICE_UNAVAILABLE);
    return TestApiServer::frame(Packet::ACCOUNT_CREATE_RESPONSE, body(response));
}

} // namespace

void tst_Messages::metaTypes()
{
    // Calling client() first creates the singleton before any type is looked up by name.
    client();
    const QList<QPair<const char *, QMetaType>> expected = {
        {"Packet*", QMetaType::fromType<Packet *>()},
        {"AccountCreateResponse_Error", QMetaType::fromType<AccountCreateResponse_Error>()},
        {"AccountTokenResponse_Error", QMetaType::fromType<AccountTokenResponse_Error>()},
        {"AccountLoginResponse_Error", QMetaType::fromType<AccountLoginResponse_Error>()},
        {"GeneratePublicUrlResponse_Status", QMetaType::fromType<GeneratePublicUrlResponse_Status>()},
        {"FileOperationResult_Error", QMetaType::fromType<FileOperationResult_Error>()},
        {"TreeItem", QMetaType::fromType<TreeItem>()},
    };
    for (const auto &entry : expected) {
        // Each type must be known by name, as queued connections and QSignalSpy need, and must
        // resolve to the same type as the compiled one.
        QVERIFY2(QMetaType::fromName(entry.first).isValid(), entry.first);
        QCOMPARE(QMetaType::fromName(entry.first), entry.second);
    }

    // An item must survive a queued hop into another thread, as the sync
    // worker receives it.
    QThread thread;
    // The receiver lives in another thread, so the queued connection has to carry the TreeItem
    // across threads.
    QObject receiver;
    receiver.moveToThread(&thread);
    thread.start();
    QString receivedPath;
    qlonglong receivedSeq = -1;
    // The release store pairs with the acquire load, so the main thread sees the values the worker
    // wrote before it.
    QAtomicInt done;
    connect(client(), &KelvoClient::fileOperationReceived, &receiver,
            [&](qlonglong seq, const TreeItem &item, FileOperationResult_Error) {
                receivedSeq = seq;
                receivedPath = item.path();
                done.storeRelease(1);
            }, Qt::QueuedConnection);
    TreeItem item;
    item.setPath(QStringLiteral("/queued.txt"));
    emit client()->fileOperationReceived(12, item, FileOperationResult::SUCCESS);
    QTRY_COMPARE(done.loadAcquire(), 1);
    // Stopping and joining the thread comes before reading the captured values.
    thread.quit();
    QVERIFY(thread.wait(5000));
    QCOMPARE(receivedSeq, 12);
    QCOMPARE(receivedPath, QStringLiteral("/queued.txt"));
    // The lambda captures locals of this function by reference, so its connection must be removed
    // before they go out of scope.
    disconnect(client(), &KelvoClient::fileOperationReceived, &receiver, nullptr);
}

void tst_Messages::handlers_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("expected");

    FileEvent event;
    event.set_revision(42);
    QTest::newRow("file event") << TestApiServer::frame(Packet::FILE_EVENT, body(event))
                                << QStringList{"eventReceived(42)"};

    VersionResponse version;
    version.set_current_version(65793);
    version.set_minimal_version(65792);
    QTest::newRow("version") << TestApiServer::frame(Packet::VERSION_RESPONSE, body(version))
                             << QStringList{"versionReceived(65793, 65792)"};
    // A body cut off in the middle: the client keeps the values read before the cut and defaults
    // the rest.
    QTest::newRow("version body cut short: what was read, defaults for the rest")
        << TestApiServer::frame(Packet::VERSION_RESPONSE, QByteArray::fromHex("08 07 10"))
        << QStringList{"versionReceived(7, 0)"};

    AccountTokenResponse granted;
    granted.set_error(AccountTokenResponse::SUCCESS);
    granted.mutable_token()->set_token("tok");
    granted.mutable_token()->set_secret("sec");
    QTest::newRow("token granted") << TestApiServer::frame(Packet::ACCOUNT_TOKEN_RESPONSE, body(granted))
                                   << QStringList{"accountTokenReceived(0, \"tok\", \"sec\")"};
    AccountTokenResponse refused;
    refused.set_error(AccountTokenResponse::ERR_INVALID_LOGIN);
    // A refusal without a token still emits the signal, with empty token and secret and error 1.
    QTest::newRow("token refused, no token") << TestApiServer::frame(Packet::ACCOUNT_TOKEN_RESPONSE, body(refused))
                                             << QStringList{"accountTokenReceived(1, \"\", \"\")"};

    AccountLoginResponse loginOk;
    loginOk.set_error(AccountLoginResponse::SUCCESS);
    QTest::newRow("login accepted") << TestApiServer::frame(Packet::ACCOUNT_LOGIN_RESPONSE, body(loginOk))
                                    << QStringList{"accountLoginReceived(0)"};
    AccountLoginResponse loginBlocked;
    loginBlocked.set_error(AccountLoginResponse::ERR_RESOURCE_BLOCKED);
    QTest::newRow("login refused") << TestApiServer::frame(Packet::ACCOUNT_LOGIN_RESPONSE, body(loginBlocked))
                                   << QStringList{"accountLoginReceived(3)"};

    AccountCreateResponse created;
    created.set_error(AccountCreateResponse::ERR_USERNAME_EXISTS);
    QTest::newRow("account create") << TestApiServer::frame(Packet::ACCOUNT_CREATE_RESPONSE, body(created))
                                    << QStringList{"accountCreated(2)"};

    FileOperationResponse one;
    auto *result = one.add_result_list();
    result->set_error(FileOperationResult::SUCCESS);
    *result->mutable_file_object() = object("/docs", "a.txt", "ABC", 5);
    result->mutable_file_object()->set_last_modified(99);
    // The frame's seq 77 becomes the signal's first argument. The expected m0 shows that
    // last_modified 99 does not reach the item's mtime.
    QTest::newRow("file operation") << TestApiServer::frame(Packet::FILE_OPERATE_RESPONSE, body(one), 77)
                                    << QStringList{"fileOperationReceived(77, {/docs/a.txt ABC 3 r5 m0}, 0)"};
    FileOperationResponse two;
    result = two.add_result_list();
    result->set_error(FileOperationResult::OUT_OF_QUOTA);
    *result->mutable_file_object() = object("/", "big.iso", "f00", 2);
    result = two.add_result_list();
    result->set_error(FileOperationResult::SUCCESS);
    *result->mutable_file_object() = object("/", "other", "bar", 3);
    // Only the first result is reported, here OUT_OF_QUOTA rendered as 2, and the second is
    // ignored.
    QTest::newRow("file operation, two results: the first counts")
        << TestApiServer::frame(Packet::FILE_OPERATE_RESPONSE, body(two), 78)
        << QStringList{"fileOperationReceived(78, {/big.iso f00 3 r2 m0}, 2)"};
    FileOperationResponse unsafe;
    result = unsafe.add_result_list();
    result->set_error(FileOperationResult::SUCCESS);
    *result->mutable_file_object() = object("/docs/..", "..", "abc", 4);
    // A path containing .. makes the client emit a default item, while the result's error still
    // passes through.
    QTest::newRow("file operation on an unusable path: a default item")
        << TestApiServer::frame(Packet::FILE_OPERATE_RESPONSE, body(unsafe), 79)
        << QStringList{"fileOperationReceived(79, {  0 r0 m0}, 0)"};
    FileOperationResponse badDigest;
    result = badDigest.add_result_list();
    result->set_error(FileOperationResult::SUCCESS);
    *result->mutable_file_object() = object("/", "a.txt", "../a", 4);
    QTest::newRow("file operation with a digest that is not hexadecimal: a default item")
        << TestApiServer::frame(Packet::FILE_OPERATE_RESPONSE, body(badDigest), 81)
        << QStringList{"fileOperationReceived(81, {  0 r0 m0}, 0)"};
    // A response with an empty result list produces no signal at all.
    QTest::newRow("file operation without results: dropped")
        << TestApiServer::frame(Packet::FILE_OPERATE_RESPONSE, body(FileOperationResponse()), 80) << QStringList{};

    FileTreeResponse failedTree;
    failedTree.set_error(FileTreeResponse::FAILED);
    failedTree.set_pathname("/");
    failedTree.set_last_revision(9);
    *failedTree.add_tree_items() = object("/", "a", "aa", 1);
    *failedTree.add_tree_items() = object("/a", "b", "bb", 2);
    failedTree.mutable_tree_items(1)->set_is_folder(true);
    // The FAILED status does not suppress the tree; the second entry's folder flag shows in its
    // rendering.
    QTest::newRow("file tree marked failed is reported all the same")
        << TestApiServer::frame(Packet::FILE_TREE_RESPONSE, body(failedTree))
        << QStringList{"fileTreeReceived(9, \"/\", [{/a aa 3 r1 m0}, {/a/b bb 3 r2 m0 folder}])"};
    FileTreeResponse mixedTree;
    mixedTree.set_error(FileTreeResponse::SUCCESS);
    mixedTree.set_pathname("/");
    mixedTree.set_last_revision(10);
    *mixedTree.add_tree_items() = object("/", "first", "11", 1);
    *mixedTree.add_tree_items() = object("", "no-folder", "22", 2);
    *mixedTree.add_tree_items() = object("/../..", "etc", "33", 3);
    *mixedTree.add_tree_items() = object("/docs", "a\\b", "44", 4);
    *mixedTree.add_tree_items() = object("docs", "c", "55", 5);
    *mixedTree.add_tree_items() = object("/docs", "../../x", "66", 6);
    *mixedTree.add_tree_items() = object("/文档", "last", "77", 7);
    mixedTree.mutable_tree_items(6)->set_is_deleted(true);
    // Of seven entries, only the first and last survive. The client drops an empty folder, a
    // folder climbing out with .., a name holding a backslash, a relative folder and a name
    // containing ../. The last keeps its non-ASCII folder and its deleted flag.
    QTest::newRow("file tree leaves out entries without a usable path")
        << TestApiServer::frame(Packet::FILE_TREE_RESPONSE, body(mixedTree))
        << QStringList{QStringLiteral("fileTreeReceived(10, \"/\", [{/first 11 3 r1 m0}, {/文档/last 77 3 r7 m0 deleted}])")};

    FileTreeResponse digestTree;
    digestTree.set_error(FileTreeResponse::SUCCESS);
    digestTree.set_pathname("/");
    digestTree.set_last_revision(11);
    *digestTree.add_tree_items() = object("/", "kept", "AB12", 1);
    *digestTree.add_tree_items() = object("/", "escapes", "../../../.profile", 2);
    *digestTree.add_tree_items() = object("/", "nested", "x/y", 3);
    // Digests holding dots or slashes drop the entry; only the hexadecimal AB12 is kept.
    QTest::newRow("file tree leaves out entries whose digest is not hexadecimal")
        << TestApiServer::frame(Packet::FILE_TREE_RESPONSE, body(digestTree))
        << QStringList{"fileTreeReceived(11, \"/\", [{/kept AB12 3 r1 m0}])"};

    GeneratePublicUrlResponse noItem;
    noItem.set_status(GeneratePublicUrlResponse::ERR_UNKNOWN);
    // Without a file object the signal still fires, with a default item, an empty URL and status
    // 1.
    QTest::newRow("public link without an item")
        << TestApiServer::frame(Packet::GENERATE_PUBLIC_URL_RESPONSE, body(noItem))
        << QStringList{"generatePublicUrlReceived({  0 r0 m0}, \"\", 1)"};
    GeneratePublicUrlResponse link;
    link.set_status(GeneratePublicUrlResponse::SUCCESS);
    link.set_url("http://127.0.0.1:8080/s/Ab3");
    *link.mutable_file_object() = object("/", "a.txt", "cafe", 6);
    QTest::newRow("public link")
        << TestApiServer::frame(Packet::GENERATE_PUBLIC_URL_RESPONSE, body(link))
        << QStringList{"generatePublicUrlReceived({/a.txt cafe 3 r6 m0}, \"http://127.0.0.1:8080/s/Ab3\", 0)"};

    AccountInfoResponse info;
    // The name travels as GBK bytes and must be decoded back to the same characters.
    info.set_username(WireText::toGbk(QStringLiteral("张三")));
    info.set_email("zs@example.test");
    info.set_sso_url("http://127.0.0.1:8080/sso?t=1");
    info.set_bytes_available(1000);
    info.set_bytes_used(250);
    QTest::newRow("account info, user name in GBK")
        << TestApiServer::frame(Packet::ACCOUNT_INFO_RESPONSE, body(info))
        << QStringList{QStringLiteral(
               "accountInfoReceived(\"张三\", \"zs@example.test\", \"http://127.0.0.1:8080/sso?t=1\", 1000, 250)")};
    // An empty body gives empty strings and zero byte counts.
    QTest::newRow("account info, nothing set")
        << TestApiServer::frame(Packet::ACCOUNT_INFO_RESPONSE, QByteArray())
        << QStringList{"accountInfoReceived(\"\", \"\", \"\", 0, 0)"};

    // A hand-written frame whose packet type is not among the enum's values is handled as a file
    // event.
    QTest::newRow("type outside the envelope reads as a file event")
        << QByteArray::fromHex("00 00 00 08 08 13 18 00 22 02 08 05") << QStringList{"eventReceived(5)"};
    // A zero length prefix yields an empty Packet, which is handled as a file event with revision
    // 0.
    QTest::newRow("empty frame reads as a file event")
        << QByteArray::fromHex("00 00 00 00") << QStringList{"eventReceived(0)"};
    // A request type arriving from the server emits nothing.
    QTest::newRow("request type from the server: dropped")
        << TestApiServer::frame(Packet::VERSION_REQUEST, body(version)) << QStringList{};
    // A ping answer is consumed without emitting any recorded signal.
    QTest::newRow("ping answer: no signal")
        << TestApiServer::frame(Packet::PING_RESPONSE, QByteArray::fromHex("0a 00")) << QStringList{};
}

void tst_Messages::handlers()
{
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, expected);

    // Each row gets its own server and connection, so no state from one row reaches the next.
    TestApiServer server;
    QVERIFY(server.connectClient());
    SignalLog log;
    // Both frames go out in one write, so the client must split them itself. Waiting for the
    // sentinel also shows that an empty expected list really means no signal, rather than a slow
    // client.
    server.sendRaw(frame + sentinelFrame());
    QTRY_VERIFY(log.entries().contains(QLatin1String(kSentinel)));
    QStringList seen = log.entries();
    // removeOne drops only the sentinel's entry, leaving any duplicate signal from the case's
    // frame visible.
    seen.removeOne(QLatin1String(kSentinel));
    QCOMPARE(seen, expected);
}

void tst_Messages::gbkUserNameRoundTrip()
{
    const QString name = QStringLiteral("张三丰");
    TestApiServer server;
    QVERIFY(server.connectClient());
    // The request is the only recorded packet, because the server clears its logs when it accepts
    // the connection.
    client()->createAccount(name, QStringLiteral("zs@example.test"), QStringLiteral("p"));
    QTRY_COMPARE(server.packets().size(), 1);
    AccountCreateRequest request;
    QVERIFY(request.ParseFromString(server.packets().first().message_body()));
    // The user name on the wire must be exactly these GBK bytes, not UTF-8.
    QCOMPARE(QByteArray::fromStdString(request.username()).toHex(' '), QByteArray("d5 c5 c8 fd b7 e1"));

    AccountInfoResponse info;
    // Echoing those bytes back checks that decoding restores the original name.
    info.set_username(request.username());
    QSignalSpy spy(client(), &KelvoClient::accountInfoReceived);
    server.send(Packet::ACCOUNT_INFO_RESPONSE, body(info));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.first().first().toString(), name);
}

void tst_Messages::loggedInFromSuccessUntilTheNextConnectionEvent()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    // A fresh connection starts logged out.
    QVERIFY(!client()->isLoggedIn());

    // Receivers that start syncing on the signal must already see the flag.
    QList<bool> flagAtSignal;
    QList<bool> flagAtConnectEvent;
    // The flag is sampled inside each handler to check its value at the moment the signal fires.
    const auto c1 = connect(client(), &KelvoClient::accountLoginReceived, this,
                            [&] { flagAtSignal.append(client()->isLoggedIn()); });
    const auto c2 = connect(client(), &KelvoClient::connectEvent, this,
                            [&] { flagAtConnectEvent.append(client()->isLoggedIn()); });

    AccountLoginResponse refused;
    refused.set_error(AccountLoginResponse::ERR_INVALID_LOGIN);
    server.send(Packet::ACCOUNT_LOGIN_RESPONSE, body(refused));
    QTRY_COMPARE(flagAtSignal.size(), 1);
    QCOMPARE(flagAtSignal.last(), false);

    AccountLoginResponse accepted;
    accepted.set_error(AccountLoginResponse::SUCCESS);
    server.send(Packet::ACCOUNT_LOGIN_RESPONSE, body(accepted));
    QTRY_COMPARE(flagAtSignal.size(), 2);
    QCOMPARE(flagAtSignal.last(), true);
    QVERIFY(client()->isLoggedIn());

    // A server-side close makes the client emit connectEvent, and by then the flag must already be
    // cleared.
    server.closePeer();
    QTRY_COMPARE(flagAtConnectEvent.size(), 1);
    QCOMPARE(flagAtConnectEvent.last(), false);

    // A new connection to a second server must also start with the flag cleared.
    TestApiServer next;
    QVERIFY(next.connectClient());
    QVERIFY(!client()->isLoggedIn());
    // Both lambdas capture local lists by reference, so they are disconnected before those lists
    // go away.
    disconnect(c1);
    disconnect(c2);
}

void tst_Messages::credentialsKeptForTheDataPort()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    // login stores the token and secret at once; they are checked before any server reply arrives.
    client()->login(QStringLiteral("tok-1"), QStringLiteral("sec-1"));
    QCOMPARE(client()->token(), QStringLiteral("tok-1"));
    QCOMPARE(client()->secret(), QStringLiteral("sec-1"));

    // The worker thread reads them too.
    QString tokenSeen;
    // QThread::create runs the lambda on a new thread, which reads the credentials there.
    QThread *reader = QThread::create([&] { tokenSeen = client()->token() + '/' + client()->secret(); });
    reader->start();
    QVERIFY(reader->wait(5000));
    delete reader;
    QCOMPARE(tokenSeen, QStringLiteral("tok-1/sec-1"));
}

void tst_Messages::noCredentialInAnyDiagnostic()
{
    // Distinct markers for each place a credential passes: the login arguments, the token request
    // and account passwords, and the token and secret the server returns.
    const QStringList secrets = {QStringLiteral("T0KEN-a1"), QStringLiteral("S3CRET-b2"), QStringLiteral("PASSW0RD-c3"),
                                 QStringLiteral("PASSW0RD-d4"), QStringLiteral("T0KEN-e5"), QStringLiteral("S3CRET-f6")};
    // The capture starts before the server exists, so lines from connecting are included.
    DiagnosticCapture diagnostics;
    TestApiServer server;
    QVERIFY(server.connectClient());
    client()->login(secrets[0], secrets[1]);
    client()->requestToken(QStringLiteral("user"), secrets[2], QStringLiteral("pc"));
    client()->createAccount(QStringLiteral("user"), QStringLiteral("u@example.test"), secrets[3]);
    // All three requests must reach the server before the replies are sent, so their sending paths
    // have already produced any output.
    QTRY_COMPARE(server.packets().size(), 3);

    AccountTokenResponse granted;
    granted.set_error(AccountTokenResponse::SUCCESS);
    granted.mutable_token()->set_token(secrets[4].toStdString());
    granted.mutable_token()->set_secret(secrets[5].toStdString());
    AccountLoginResponse loginOk;
    loginOk.set_error(AccountLoginResponse::SUCCESS);
    QSignalSpy tokens(client(), &KelvoClient::accountTokenReceived);
    QSignalSpy logins(client(), &KelvoClient::accountLoginReceived);
    server.send(Packet::ACCOUNT_TOKEN_RESPONSE, body(granted));
    server.send(Packet::ACCOUNT_LOGIN_RESPONSE, body(loginOk));
    QTRY_COMPARE(tokens.count() + logins.count(), 2);
    // Disconnecting adds its own lines to what is checked.
    QVERIFY(TestApiServer::disconnectClient());

    const QStringList lines = diagnostics.lines();
    // An empty capture would pass the loop without checking anything, so at least one line is
    // required.
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines) {
        for (const QString &secret : secrets)
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

void tst_Messages::cleanupTestCase()
{
    // Leaves the singleton disconnected once the last test has run.
    TestApiServer::disconnectClient();
}

QTEST_GUILESS_MAIN(tst_Messages)
#include "tst_Messages.moc"
