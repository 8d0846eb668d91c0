/*
 * Exercises account handling on a real service process through ApiTestClient: version and ping,
 * account creation, tokens, login, account information, and the operator commands for listing,
 * revoking and blocking. Test functions run in declaration order and share one server and the
 * account alice01 created in initTestCase, so later functions rely on what earlier ones created.
 * Every password, token and secret used is added to m_secrets, so nothingSecretIsLogged can check
 * at the end that none of them reached the server's log. The two back-off tests start their own
 * servers with short delays.
 */
#include <QElapsedTimer>
#include <QTextCodec>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "ApiTestClient.h"
#include "ServerProcess.h"

// The account road against the running service: create, token, login,
// account information, revoked tokens and blocked accounts, with the texts
// in the encodings the client sends.
class tst_ServerAccounts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void versionAndPing();
    void createAccount_data();
    void createAccount();
    void tokens_data();
    void tokens();
    void loginAndAccountInfo();
    void computersSharingANameKeepTheirLogins();
    void revokedTokenIsRefused();
    void blockedAccountIsRefused();
    void passwordTravelsAsGbk();
    void listAccountsShowsNoSecrets();
    void nothingSecretIsLogged();
    void passwordGuessesBackOff();
    void parallelGuessesStillBackOff_data();
    void parallelGuessesStillBackOff();

private:
    // Each client is kept in m_clients before it connects, so even a failed one is deleted in
    // cleanupTestCase. nullptr signals a failed connection.
    ApiTestClient *connected();

    ServerProcess m_server;
    QList<ApiTestClient *> m_clients;
    // Collects everything secret sent or received; nothingSecretIsLogged searches the log for each
    // entry.
    QByteArrayList m_secrets;
};

// Encodes text as GBK bytes, the encoding the password tests send.
static QByteArray gbk(const QString &text)
{
    return QTextCodec::codecForName("GBK")->fromUnicode(text);
}

void tst_ServerAccounts::initTestCase()
{
    QVERIFY(m_server.start());
    ApiTestClient *client = connected();
    QVERIFY(client);
    QCOMPARE(client->createAccount("alice01", "Alice@Example.com", "alice-pw"), AccountCreateResponse::SUCCESS);
    m_secrets << "alice-pw";
}

void tst_ServerAccounts::cleanupTestCase()
{
    qDeleteAll(m_clients);
    QVERIFY(m_server.stop());
}

ApiTestClient *tst_ServerAccounts::connected()
{
    auto *client = new ApiTestClient;
    m_clients.append(client);
    return client->connectTo(m_server.apiPort(), m_server.caPem()) ? client : nullptr;
}

void tst_ServerAccounts::versionAndPing()
{
    ApiTestClient *client = connected();
    QVERIFY(client);
    VersionRequest version;
    version.set_version(65792);
    const qint64 seq = client->send(Packet::VERSION_REQUEST, version);
    const std::optional<Packet> answer = client->waitFor(Packet::VERSION_RESPONSE);
    QVERIFY(answer);
    // The answer carries the sequence number of the request it answers.
    QCOMPARE(answer->seq(), seq);
    VersionResponse response;
    QVERIFY(response.ParseFromString(answer->message_body()));
    QCOMPARE(response.current_version(), 65792);
    QCOMPARE(response.minimal_version(), 65792);

    // The client's own ping: an empty message.
    PingRequest ping;
    ping.set_msg("");
    const std::optional<PingResponse> pong = client->call<PingResponse>(Packet::PING_REQUEST, ping);
    QVERIFY(pong);
}

void tst_ServerAccounts::createAccount_data()
{
    QTest::addColumn<QByteArray>("username");
    QTest::addColumn<QByteArray>("email");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("expected");

    // The user name rows show: 5 characters too short, 6 and 7 accepted, 13 too long; only lower
    // case, no spaces, no Chinese. The taken rows depend on alice01 from initTestCase.
    QTest::newRow("valid") << QByteArray("bob_99") << QByteArray("bob@example.com") << QByteArray("pass-123")
                           << int(AccountCreateResponse::SUCCESS);
    QTest::newRow("user name taken") << QByteArray("alice01") << QByteArray("other@example.com") << QByteArray("pass-123")
                                     << int(AccountCreateResponse::ERR_USERNAME_EXISTS);
    // The e-mail comparison ignores case, so this differs from alice01's address only by case and
    // is still taken.
    QTest::newRow("e-mail taken, other case") << QByteArray("carol01") << QByteArray("ALICE@example.COM")
                                              << QByteArray("pass-123") << int(AccountCreateResponse::ERR_EMAIL_EXISTS);
    QTest::newRow("user name too short") << QByteArray("abcde") << QByteArray("a1@example.com") << QByteArray("pass-123")
                                         << int(AccountCreateResponse::ERR_INVALID_USERNAME);
    QTest::newRow("user name too long") << QByteArray("abcdefghijklm") << QByteArray("a2@example.com")
                                        << QByteArray("pass-123") << int(AccountCreateResponse::ERR_INVALID_USERNAME);
    QTest::newRow("upper-case user name") << QByteArray("Dave01") << QByteArray("a3@example.com") << QByteArray("pass-123")
                                          << int(AccountCreateResponse::ERR_INVALID_USERNAME);
    QTest::newRow("space in user name") << QByteArray("dave 01") << QByteArray("a4@example.com") << QByteArray("pass-123")
                                        << int(AccountCreateResponse::ERR_INVALID_USERNAME);
    QTest::newRow("chinese user name") << gbk(QStringLiteral("用户名字六个")) << QByteArray("a5@example.com")
                                       << QByteArray("pass-123") << int(AccountCreateResponse::ERR_INVALID_USERNAME);
    QTest::newRow("e-mail without at") << QByteArray("erin01") << QByteArray("erin.example.com") << QByteArray("pass-123")
                                       << int(AccountCreateResponse::ERR_INVALID_EMAIL);
    QTest::newRow("e-mail ending in dot") << QByteArray("erin01") << QByteArray("erin@example.") << QByteArray("pass-123")
                                          << int(AccountCreateResponse::ERR_INVALID_EMAIL);
    QTest::newRow("e-mail without dot") << QByteArray("erin01") << QByteArray("erin@example") << QByteArray("pass-123")
                                        << int(AccountCreateResponse::ERR_INVALID_EMAIL);
    QTest::newRow("password too short") << QByteArray("frank1") << QByteArray("f@example.com") << QByteArray("12345")
                                        << int(AccountCreateResponse::ERR_INVALID_PASSWORD);
    QTest::newRow("password with space") << QByteArray("frank1") << QByteArray("f@example.com") << QByteArray("123 456")
                                         << int(AccountCreateResponse::ERR_INVALID_PASSWORD);
    // Six 0xff bytes form no GBK text, so the password is refused even though its length is
    // enough.
    QTest::newRow("password not gbk") << QByteArray("frank1") << QByteArray("f@example.com") << QByteArray("\xff\xff\xff\xff\xff\xff")
                                      << int(AccountCreateResponse::ERR_INVALID_PASSWORD);
}

void tst_ServerAccounts::createAccount()
{
    QFETCH(QByteArray, username);
    QFETCH(QByteArray, email);
    QFETCH(QByteArray, password);
    QFETCH(int, expected);

    ApiTestClient *client = connected();
    QVERIFY(client);
    QCOMPARE(int(client->createAccount(username, email, password)), expected);
    // Passwords are recorded even for refused rows, so the log check covers what the server
    // rejected.
    m_secrets << password;
}

void tst_ServerAccounts::tokens_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<int>("expected");

    QTest::newRow("by user name") << QByteArray("alice01") << QByteArray("alice-pw") << QByteArray("desk")
                                  << int(AccountTokenResponse::SUCCESS);
    QTest::newRow("by e-mail, any case") << QByteArray("ALICE@example.com") << QByteArray("alice-pw")
                                         << QByteArray("laptop") << int(AccountTokenResponse::SUCCESS);
    QTest::newRow("chinese resource") << QByteArray("alice01") << QByteArray("alice-pw")
                                      << QStringLiteral("我的电脑").toUtf8() << int(AccountTokenResponse::SUCCESS);
    QTest::newRow("wrong password") << QByteArray("alice01") << QByteArray("alice-pW") << QByteArray("desk")
                                    << int(AccountTokenResponse::ERR_INVALID_LOGIN);
    QTest::newRow("unknown account") << QByteArray("nobody1") << QByteArray("alice-pw") << QByteArray("desk")
                                     << int(AccountTokenResponse::ERR_INVALID_LOGIN);
    QTest::newRow("empty resource") << QByteArray("alice01") << QByteArray("alice-pw") << QByteArray("")
                                    << int(AccountTokenResponse::ERR_INVALID_RESOURCE);
    QTest::newRow("blank resource") << QByteArray("alice01") << QByteArray("alice-pw") << QByteArray("   ")
                                    << int(AccountTokenResponse::ERR_INVALID_RESOURCE);
    // 51 bytes is over the limit, and "\xc3(" is a broken UTF-8 sequence; Chinese text in proper
    // UTF-8 passes.
    QTest::newRow("resource too long") << QByteArray("alice01") << QByteArray("alice-pw") << QByteArray(51, 'r')
                                       << int(AccountTokenResponse::ERR_INVALID_RESOURCE);
    QTest::newRow("resource not utf-8") << QByteArray("alice01") << QByteArray("alice-pw") << QByteArray("\xc3(")
                                        << int(AccountTokenResponse::ERR_INVALID_RESOURCE);
}

void tst_ServerAccounts::tokens()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, resource);
    QFETCH(int, expected);

    ApiTestClient *client = connected();
    QVERIFY(client);
    const AccountTokenResponse response = client->tokenFor(name, password, resource);
    QCOMPARE(int(response.error()), expected);
    if (expected == AccountTokenResponse::SUCCESS) {
        // The data port carries both back to back, so their lengths are fixed.
        QCOMPARE(response.token().token().size(), size_t(32));
        QCOMPARE(response.token().secret().size(), size_t(32));
        QVERIFY(response.token().token() != response.token().secret());
        // Issued tokens and secrets are added to the secrets that must never appear in the log.
        m_secrets << QByteArray::fromStdString(response.token().token()) << QByteArray::fromStdString(response.token().secret());
    } else {
        QVERIFY(!response.has_token());
    }
}

void tst_ServerAccounts::loginAndAccountInfo()
{
    ApiTestClient *client = connected();
    QVERIFY(client);
    const AccountTokenResponse token = client->tokenFor("alice01", "alice-pw", "desk");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);
    m_secrets << QByteArray::fromStdString(token.token().token()) << QByteArray::fromStdString(token.token().secret());

    // Information is only for a logged-in connection.
    std::optional<AccountInfoResponse> info = client->call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    QVERIFY(info);
    // Before login the request is still answered, but without account fields.
    QVERIFY(!info->has_username());

    Token wrongSecret = token.token();
    // A secret of 32 '0' characters has the right length but does not match.
    wrongSecret.set_secret(std::string(32, '0'));
    QCOMPARE(client->login(wrongSecret), AccountLoginResponse::ERR_INVALID_LOGIN);
    QCOMPARE(client->login(token.token()), AccountLoginResponse::SUCCESS);

    info = client->call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    QVERIFY(info);
    QCOMPARE(info->username(), std::string("alice01"));
    QCOMPARE(info->email(), std::string("Alice@Example.com"));
    QCOMPARE(info->bytes_used(), 0);
    // A new account reports nothing used and 10 GiB available, and the single sign-on address
    // points at the web port of this server.
    QCOMPARE(info->bytes_available(), 10LL * 1024 * 1024 * 1024);
    QCOMPARE(QString::fromStdString(info->sso_url()), QStringLiteral("http://127.0.0.1:%1/").arg(m_server.webPort()));

    // A failed login ends the earlier one on the same connection.
    QCOMPARE(client->login(wrongSecret), AccountLoginResponse::ERR_INVALID_LOGIN);
    info = client->call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    QVERIFY(info);
    QVERIFY(!info->has_username());
}

void tst_ServerAccounts::computersSharingANameKeepTheirLogins()
{
    // A second computer that keeps the prefilled name, or the same computer
    // linked again after an unlink, must not end the login of the first.
    ApiTestClient *client = connected();
    QVERIFY(client);
    const AccountTokenResponse first = client->tokenFor("alice01", "alice-pw", "tablet");
    const AccountTokenResponse other = client->tokenFor("alice01", "alice-pw", "phone");
    // "Tablet" differs from "tablet" only in case, yet gets a token of its own. Both stay valid
    // side by side.
    const AccountTokenResponse second = client->tokenFor("alice01", "alice-pw", "Tablet");
    QCOMPARE(second.error(), AccountTokenResponse::SUCCESS);
    QVERIFY(first.token().token() != second.token().token());
    ApiTestClient *firstComputer = connected();
    QVERIFY(firstComputer);
    QCOMPARE(firstComputer->login(first.token()), AccountLoginResponse::SUCCESS);
    QCOMPARE(client->login(other.token()), AccountLoginResponse::SUCCESS);
    QCOMPARE(client->login(second.token()), AccountLoginResponse::SUCCESS);
    // The first computer's connection still works after the second logged in.
    QCOMPARE(firstComputer->operate(ApiTestClient::object("/shared-name", true)).error(), FileOperationResult::SUCCESS);

    QByteArray output;
    QCOMPARE(m_server.command({QStringLiteral("list-accounts")}, &output), 0);
    // The listing gives the names in lower case, with the count of tokens for a name sharing it.
    QVERIFY2(output.contains("phone,tablet (2)"), output.constData());
    // The operator's revoke of that name unlinks every computer that bears it.
    QCOMPARE(m_server.command({QStringLiteral("revoke-token"), QStringLiteral("alice01"), QStringLiteral("TABLET")}, &output), 0);
    QVERIFY2(output.contains("revoked 2 token(s)"), output.constData());
    ApiTestClient *afterRevoke = connected();
    QVERIFY(afterRevoke);
    QCOMPARE(afterRevoke->login(first.token()), AccountLoginResponse::ERR_INVALID_LOGIN);
    QCOMPARE(afterRevoke->login(second.token()), AccountLoginResponse::ERR_INVALID_LOGIN);
    QCOMPARE(afterRevoke->login(other.token()), AccountLoginResponse::SUCCESS);
}

void tst_ServerAccounts::revokedTokenIsRefused()
{
    ApiTestClient *client = connected();
    QVERIFY(client);
    const AccountTokenResponse kept = client->tokenFor("alice01", "alice-pw", "keep");
    const AccountTokenResponse revoked = client->tokenFor("alice01", "alice-pw", "lost-pc");
    ApiTestClient *lostPc = connected();
    QVERIFY(lostPc);
    QCOMPARE(lostPc->login(revoked.token()), AccountLoginResponse::SUCCESS);
    QByteArray output;
    QCOMPARE(m_server.command({QStringLiteral("revoke-token"), QStringLiteral("alice01"), QStringLiteral("lost-pc")}, &output), 0);
    // The revoke output must not show the token value.
    QVERIFY(!output.contains(QByteArray::fromStdString(revoked.token().token())));
    // A computer still connected with the revoked token can change nothing more.
    QCOMPARE(lostPc->operate(ApiTestClient::object("/after-revoke", true)).error(), FileOperationResult::FAILED);
    // ...and its connection ends after that answer, so it reconnects and meets the refused login.
    QVERIFY(lostPc->waitForClose());
    QCOMPARE(client->login(revoked.token()), AccountLoginResponse::ERR_INVALID_LOGIN);
    QCOMPARE(client->login(kept.token()), AccountLoginResponse::SUCCESS);
    // Nothing left to revoke is what the operator wanted.
    QCOMPARE(m_server.command({QStringLiteral("revoke-token"), QStringLiteral("alice01"), QStringLiteral("lost-pc")}), 0);
    QCOMPARE(m_server.command({QStringLiteral("revoke-token"), QStringLiteral("nobody1")}), 1);
}

void tst_ServerAccounts::blockedAccountIsRefused()
{
    ApiTestClient *client = connected();
    QVERIFY(client);
    QCOMPARE(client->createAccount("grace1", "grace@example.com", "grace-pw"), AccountCreateResponse::SUCCESS);
    const AccountTokenResponse token = client->tokenFor("grace1", "grace-pw", "desk");
    ApiTestClient *desk = connected();
    QVERIFY(desk);
    QCOMPARE(desk->login(token.token()), AccountLoginResponse::SUCCESS);
    QCOMPARE(m_server.command({QStringLiteral("block-account"), QStringLiteral("grace1")}), 0);
    // Blocking takes effect on an open connection: the next operation fails and the connection
    // closes.
    QCOMPARE(desk->operate(ApiTestClient::object("/after-block", true)).error(), FileOperationResult::FAILED);
    QVERIFY(desk->waitForClose());
    // With the right token or password, the answer says blocked; unblocking restores the same
    // token.
    QCOMPARE(client->login(token.token()), AccountLoginResponse::ERR_RESOURCE_BLOCKED);
    QCOMPARE(client->tokenFor("grace1", "grace-pw", "desk").error(), AccountTokenResponse::ERR_RESOURCE_BLOCKED);
    // A wrong password is still just a wrong password: blocking reveals nothing to a guesser.
    QCOMPARE(client->tokenFor("grace1", "wrong-pw", "desk").error(), AccountTokenResponse::ERR_INVALID_LOGIN);
    QCOMPARE(m_server.command({QStringLiteral("unblock-account"), QStringLiteral("grace1")}), 0);
    QCOMPARE(client->login(token.token()), AccountLoginResponse::SUCCESS);
}

void tst_ServerAccounts::passwordTravelsAsGbk()
{
    ApiTestClient *client = connected();
    QVERIFY(client);
    const QString password = QStringLiteral("密码是六个字");
    QCOMPARE(client->createAccount("henry1", "henry@example.com", gbk(password)), AccountCreateResponse::SUCCESS);
    QCOMPARE(client->tokenFor("henry1", gbk(password), "desk").error(), AccountTokenResponse::SUCCESS);
    // The UTF-8 bytes of the same text are refused, so the password is compared as the GBK bytes
    // that were sent.
    QCOMPARE(client->tokenFor("henry1", password.toUtf8(), "desk").error(), AccountTokenResponse::ERR_INVALID_LOGIN);
    m_secrets << gbk(password) << password.toUtf8();
}

void tst_ServerAccounts::listAccountsShowsNoSecrets()
{
    QByteArray output;
    QCOMPARE(m_server.command({QStringLiteral("list-accounts")}, &output), 0);
    QVERIFY2(output.contains("alice01\tAlice@Example.com"), output.constData());
    // The stored password hash must not show; its format tag is a marker for it.
    QVERIFY(!output.contains("pbkdf2"));
    QVERIFY(!output.contains("alice-pw"));
}

void tst_ServerAccounts::nothingSecretIsLogged()
{
    QByteArray output;
    // The password comes through standard input, so it never appears in the command's arguments or
    // output.
    QCOMPARE(m_server.command({QStringLiteral("create-account"), QStringLiteral("ivan01"), QStringLiteral("ivan@example.com")},
                              &output, "stdin-pw-1\n"),
             0);
    QVERIFY(!output.contains("stdin-pw-1"));
    m_secrets << "stdin-pw-1";
    ApiTestClient *client = connected();
    QVERIFY(client);
    QCOMPARE(client->tokenFor("ivan01", "stdin-pw-1", "desk").error(), AccountTokenResponse::SUCCESS);
    // A password typed into the name field is a password all the same.
    QCOMPARE(client->tokenFor("stdin-pw-1", "stdin-pw-1", "desk").error(), AccountTokenResponse::ERR_INVALID_LOGIN);
    QCOMPARE(client->tokenFor("ivan01", "ivan01", "desk").error(), AccountTokenResponse::ERR_INVALID_LOGIN);

    // QTRY waits until the service has written these lines, so the check below sees the log after
    // these logins.
    QTRY_VERIFY(m_server.log().contains("token issued to ivan01"));
    QTRY_VERIFY(m_server.log().contains("refused login for ivan01"));
    const QByteArray log = m_server.log();
    for (const QByteArray &secret : std::as_const(m_secrets)) {
        // Entries shorter than six bytes, such as "12345", are skipped because they could match
        // unrelated log text.
        if (secret.size() >= 6)
            QVERIFY2(!log.contains(secret), secret.constData());
    }
}

// Wrong passwords for one name wait a growing delay, capped, and the real
// user gets in once it has passed; another name from another address is
// not held up by them.
void tst_ServerAccounts::passwordGuessesBackOff()
{
    ServerProcess server;
    server.setConfig({QStringLiteral("login_backoff_start_ms=300"), QStringLiteral("login_backoff_max_ms=1200")});
    QVERIFY(server.start());
    ApiTestClient guesser;
    QVERIFY(guesser.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(guesser.createAccount("victim1", "victim@example.com", "right-pw"), AccountCreateResponse::SUCCESS);
    QCOMPARE(guesser.createAccount("bystand", "bystand@example.com", "other-pw"), AccountCreateResponse::SUCCESS);

    QElapsedTimer timer;
    timer.start();
    AccountTokenRequest guess;
    guess.set_account_name("victim1");
    guess.set_password("wrong-pw");
    guess.set_resource("desk");
    // Five guesses: 0, 300, 600, 1200 and (capped) 1200 ms of waiting.
    for (int i = 0; i < 5; ++i) {
        const std::optional<AccountTokenResponse> answer = guesser.call<AccountTokenResponse>(Packet::ACCOUNT_TOKEN_REQUEST, guess);
        QVERIFY(answer);
        QCOMPARE(answer->error(), AccountTokenResponse::ERR_INVALID_LOGIN);
    }
    // The five waits add up to 0 + 300 + 600 + 1200 + 1200 = 3300 ms, the least the loop can take.
    QVERIFY2(timer.elapsed() >= 3300, qPrintable(QString::number(timer.elapsed())));

    ApiTestClient elsewhere;
    // A different source address and account must not share the victim's delay, so the bystander
    // gets in well under the 1200 ms cap.
    elsewhere.setSourceAddress(QHostAddress(QStringLiteral("127.0.0.7")));
    QVERIFY(elsewhere.connectTo(server.apiPort(), server.caPem()));
    timer.restart();
    QCOMPARE(elsewhere.tokenFor("bystand", "other-pw", "desk").error(), AccountTokenResponse::SUCCESS);
    QVERIFY2(timer.elapsed() < 1200, qPrintable(QString::number(timer.elapsed())));

    // The owner, from the guesser's address even, is in after at most the cap.
    ApiTestClient owner;
    QVERIFY(owner.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(owner.tokenFor("victim1", "right-pw", "desk").error(), AccountTokenResponse::SUCCESS);
    QVERIFY(server.stop());
}

void tst_ServerAccounts::parallelGuessesStillBackOff_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("addresses");
    QTest::newRow("8 connections from one address") << 8 << 1;
    QTest::newRow("64 connections from 8 addresses") << 64 << 8;
}

// However many connections guess one name at once, its checks follow one
// back-off schedule, and the owner still gets in from elsewhere.
void tst_ServerAccounts::parallelGuessesStillBackOff()
{
    QFETCH(int, connections);
    QFETCH(int, addresses);

    ServerProcess server;
    server.setConfig({QStringLiteral("login_backoff_start_ms=200"), QStringLiteral("login_backoff_max_ms=1600"),
                      QStringLiteral("password_iterations=1000")});
    QVERIFY(server.start());
    ApiTestClient maker;
    QVERIFY(maker.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(maker.createAccount("target1", "target@example.com", "right-pw"), AccountCreateResponse::SUCCESS);

    constexpr qint64 kGuessingMs = 5000;
    QElapsedTimer clock;
    clock.start();
    // Shared by every guessing thread: checked counts answered guesses, and connected counts
    // threads that reached the server.
    std::atomic<int> checked {0};
    std::atomic<int> connected {0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < connections; ++i) {
        guessers.emplace_back([&, i] {
            ApiTestClient guesser;
            guesser.setSourceAddress(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i % addresses)));
            if (!guesser.connectTo(server.apiPort(), server.caPem()))
                return;
            ++connected;
            AccountTokenRequest guess;
            guess.set_account_name("target1");
            guess.set_password("wrong-pw");
            guess.set_resource("desk");
            // Each thread stops after 100 rounds or once the shared clock passes five seconds,
            // whichever comes first.
            for (int round = 0; round < 100 && clock.elapsed() < kGuessingMs; ++round) {
                if (guesser.call<AccountTokenResponse>(Packet::ACCOUNT_TOKEN_REQUEST, guess))
                    ++checked;
            }
        });
    }

    // The owner waits behind at most one guess of each address that has
    // not failed yet, then goes before every address that has.
    QTest::qWait(1000);
    ApiTestClient owner;
    // The owner's own address is shared with no guesser.
    owner.setSourceAddress(QHostAddress(QStringLiteral("127.0.0.99")));
    const bool ownerConnected = owner.connectTo(server.apiPort(), server.caPem());
    const auto ownerToken = [&](const char *resource) {
        AccountTokenRequest request;
        request.set_account_name("target1");
        request.set_password("right-pw");
        request.set_resource(resource);
        const std::optional<Packet> answer =
            owner.waitFor(Packet::ACCOUNT_TOKEN_RESPONSE, owner.send(Packet::ACCOUNT_TOKEN_REQUEST, request), 20000);
        AccountTokenResponse response;
        return answer && response.ParseFromString(answer->message_body()) && response.error() == AccountTokenResponse::SUCCESS;
    };
    QElapsedTimer wait;
    wait.start();
    const bool firstIn = ownerConnected && ownerToken("desk");
    const qint64 firstWait = wait.elapsed();
    // The right password lifted the name's delay for the owner's address alone.
    wait.restart();
    const bool secondIn = ownerConnected && ownerToken("laptop");
    const qint64 secondWait = wait.elapsed();
    // All guessers must finish before the counts are read.
    for (std::thread &guesser : guessers)
        guesser.join();

    qInfo("%d guesses checked; the owner waited %lld ms, then %lld ms", checked.load(), firstWait, secondWait);
    QVERIFY(firstIn);
    QVERIFY2(firstWait < 15000, qPrintable(QString::number(firstWait)));
    QVERIFY(secondIn);
    // Right after the owner's success, a second token for the same address comes back within a
    // second.
    QVERIFY2(secondWait < 1000, qPrintable(QString::number(secondWait)));
    // Every guesser must have connected, or fewer parallel guesses would make the bound on checks
    // meaningless.
    QCOMPARE(connected.load(), connections);
    // One schedule: 200, 400, 800 and then 1600 ms between checks, over the
    // five seconds of guessing and the five that the last requests may
    // wait for their answer, leaves room for eight or nine checks, not one
    // per connection and round.
    QVERIFY2(checked.load() <= 10, qPrintable(QStringLiteral("%1 guesses checked").arg(checked.load())));
    // At least three checks show that the guessing was really answered and not simply stalled.
    QVERIFY(checked.load() >= 3);
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(tst_ServerAccounts)
#include "tst_ServerAccounts.moc"
