/*
 * Drives a running server through API test connections and checks what its file operations, tree
 * queries, public links and events answer. One server process is started for the whole class and
 * stopped after the last test. Before each test function a fresh connection signs up a new
 * numbered account, so no test sees another's files, and cleanup deletes that connection and any
 * extra ones. A test typically places content with store, sends file objects, then reads the tree
 * since some revision and compares it through sha1, pathOf and described. Functions ending in
 * _data supply rows, and the paired test runs once per row.
 */
#include <QCryptographicHash>
#include <QtTest>

#include "ApiTestClient.h"
#include "ServerProcess.h"

// File operations, trees since a revision and events against the running
// service. Contents are put into the service's store directly, as a
// finished upload on the data port leaves them.
class tst_ServerFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void fileNeedsItsContentFirst();
    void changedFileGetsNewRevision();
    void foldersAndMissingParents();
    void deletedFolderTakesEverythingBelow();
    void treeSinceRevision();
    void pathsIgnoreLetterCase();
    void folderSpellingChangesOnlyForAClientThatKnewIt();
    void refusedPaths_data();
    void refusedPaths();
    void nothingBeforeLogin();
    void quota();
    void oneResultPerObject();
    void emptyFileNeedsNoUpload();
    void eventsReachEveryConnectionOfTheAccount();
    void publicLinks();
    void staleRevisionIsRefused_data();
    void staleRevisionIsRefused();

private:
    // Must only be called after init has set m_user, since the content goes into that account's
    // store.
    QByteArray store(const QByteArray &content);
    // Returns a new connection that the caller owns, or nullptr if it could not connect; the
    // caller deletes it or appends it to m_extra.
    ApiTestClient *connected();

    ServerProcess m_server;
    // Signed-up connection for the current test; replaced in init and deleted in cleanup.
    ApiTestClient *m_client = nullptr;
    // Extra connections a test opens; cleanup deletes them all so no connection outlives its test.
    QList<ApiTestClient *> m_extra;
    QByteArray m_user;
    // Login token of the current account; eventsReachEveryConnectionOfTheAccount reuses it to log
    // a second connection into the same account.
    std::optional<Token> m_token;
    // Counts accounts across all test functions, because the one server keeps every earlier
    // account and each name must be new.
    int m_accounts = 0;
};

static QByteArray sha1(const QByteArray &content)
{
    // Lower-case hexadecimal SHA-1 digest, the form the tests compare against store's return and
    // checksum fields.
    return QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

static QByteArray pathOf(const FileObject &object)
{
    const QByteArray folder = QByteArray::fromStdString(object.pathname());
    // Joins folder and name with exactly one slash: "/" and "a.txt" give "/a.txt", and "/x/y" and
    // "z.txt" give "/x/y/z.txt".
    return (folder.endsWith('/') ? folder : folder + '/') + QByteArray::fromStdString(object.filename());
}

// path -> "f|d, deleted?, revision" for comparisons that print well.
static QMap<QByteArray, QByteArray> described(const FileTreeResponse &tree)
{
    // QMap keeps its keys sorted, so comparisons do not depend on the order in which the service
    // lists items; two items with the same path would collapse into one entry.
    QMap<QByteArray, QByteArray> items;
    for (const FileObject &object : tree.tree_items())
        items.insert(pathOf(object), QByteArray(object.is_folder() ? "folder" : "file") + (object.is_deleted() ? " deleted" : ""));
    return items;
}

void tst_ServerFiles::initTestCase()
{
    // A failure here fails the whole class, since every test needs the running server.
    QVERIFY(m_server.start());
}

void tst_ServerFiles::init()
{
    m_client = connected();
    QVERIFY(m_client);
    // Pads the counter to three digits, so the first account is "user001"; a counter of 1000 or
    // more is not truncated.
    m_user = "user" + QByteArray::number(++m_accounts).rightJustified(3, '0');
    m_token = m_client->signUp(m_user);
    QVERIFY(m_token);
}

void tst_ServerFiles::cleanup()
{
    delete m_client;
    m_client = nullptr;
    qDeleteAll(m_extra);
    m_extra.clear();
}

void tst_ServerFiles::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

ApiTestClient *tst_ServerFiles::connected()
{
    auto *client = new ApiTestClient;
    // Connects to the API port and checks the server's certificate against the server's CA in PEM
    // form.
    if (!client->connectTo(m_server.apiPort(), m_server.caPem())) {
        delete client;
        return nullptr;
    }
    return client;
}

QByteArray tst_ServerFiles::store(const QByteArray &content)
{
    return m_server.storeContent(m_user, content);
}

void tst_ServerFiles::fileNeedsItsContentFirst()
{
    const QByteArray content = "first content";
    const FileObject file = ApiTestClient::object("/a.txt", false, sha1(content), content.size());
    // Before the content is stored the service asks for an upload and must add nothing to the
    // tree.
    FileOperationResult result = m_client->operate(file);
    QCOMPARE(result.error(), FileOperationResult::NEED_UPLOAD);
    QCOMPARE(m_client->tree(0).tree_items_size(), 0);

    // store returns the digest of what it placed, which must match the locally computed SHA-1.
    QCOMPARE(store(content), sha1(content));
    result = m_client->operate(file);
    QCOMPARE(result.error(), FileOperationResult::SUCCESS);
    QCOMPARE(pathOf(result.file_object()), QByteArray("/a.txt"));
    QCOMPARE(result.file_object().sha1_checksum(), sha1(content).toStdString());
    QCOMPARE(result.file_object().size(), content.size());
    QVERIFY(result.file_object().revision() > 0);
    QVERIFY(!result.file_object().is_deleted());

    // A claimed size that does not match the stored content is refused.
    const FileObject wrongSize = ApiTestClient::object("/b.txt", false, sha1(content), content.size() + 1);
    // The content exists with the right digest, so only the size off by one causes the refusal.
    QCOMPARE(m_client->operate(wrongSize).error(), FileOperationResult::FAILED);
    const FileObject notSha1 = ApiTestClient::object("/c.txt", false, "not-a-digest", 1);
    QCOMPARE(m_client->operate(notSha1).error(), FileOperationResult::FAILED);
}

void tst_ServerFiles::changedFileGetsNewRevision()
{
    const QByteArray one = store("version one");
    const QByteArray two = store("version two!");
    // Sizes match the content: "version one" is 11 bytes and "version two!" is 12.
    const qint64 first = m_client->operate(ApiTestClient::object("/doc.txt", false, one, 11)).file_object().revision();
    // The same content again changes nothing.
    QCOMPARE(m_client->operate(ApiTestClient::object("/doc.txt", false, one, 11)).file_object().revision(), first);
    const FileOperationResult changed = m_client->operateSeen(ApiTestClient::object("/doc.txt", false, two, 12));
    QCOMPARE(changed.error(), FileOperationResult::SUCCESS);
    // Replacing the content must raise the revision, and the tree's last revision must be that new
    // one.
    QVERIFY(changed.file_object().revision() > first);
    const FileTreeResponse tree = m_client->tree(0);
    QCOMPARE(tree.tree_items_size(), 1);
    QCOMPARE(tree.tree_items(0).sha1_checksum(), two.toStdString());
    QCOMPARE(tree.last_revision(), changed.file_object().revision());
}

void tst_ServerFiles::foldersAndMissingParents()
{
    const QByteArray digest = store("deep");
    QCOMPARE(m_client->operate(ApiTestClient::object("/x/y/z.txt", false, digest, 4)).error(), FileOperationResult::SUCCESS);
    const FileTreeResponse tree = m_client->tree(0);
    // One file operation creates its missing parents, so three items appear.
    QCOMPARE(described(tree), (QMap<QByteArray, QByteArray>{{"/x", "folder"}, {"/x/y", "folder"}, {"/x/y/z.txt", "file"}}));

    const FileOperationResult again = m_client->operate(ApiTestClient::object("/x/y", true));
    QCOMPARE(again.error(), FileOperationResult::SUCCESS);
    QVERIFY(again.file_object().is_folder());
    // Asking for an existing folder succeeds without advancing the tree's last revision.
    QCOMPARE(m_client->tree(0).last_revision(), tree.last_revision());

    // A file cannot hold items.
    QCOMPARE(m_client->operate(ApiTestClient::object("/x/y/z.txt/inner", true)).error(), FileOperationResult::FAILED);
    QCOMPARE(m_client->tree(0).last_revision(), tree.last_revision());
}

void tst_ServerFiles::deletedFolderTakesEverythingBelow()
{
    const QByteArray digest = store("below");
    // "/ab/three.txt" shares the text prefix "/a" but lies outside the folder, so the deletion
    // must leave it out.
    for (const QByteArray &path : {QByteArray("/a/one.txt"), QByteArray("/a/sub/two.txt"), QByteArray("/ab/three.txt")})
        QCOMPARE(m_client->operate(ApiTestClient::object(path, false, digest, 5)).error(), FileOperationResult::SUCCESS);
    const qint64 before = m_client->tree(0).last_revision();

    const FileOperationResult removed = m_client->operate(ApiTestClient::object("/a", true, {}, 0, true));
    QCOMPARE(removed.error(), FileOperationResult::SUCCESS);
    QVERIFY(removed.file_object().is_deleted());
    // Only items with a revision above before come back, so the map shows exactly what the
    // deletion touched.
    const FileTreeResponse since = m_client->tree(before);
    QCOMPARE(described(since), (QMap<QByteArray, QByteArray>{{"/a", "folder deleted"},
                                                             {"/a/one.txt", "file deleted"},
                                                             {"/a/sub", "folder deleted"},
                                                             {"/a/sub/two.txt", "file deleted"}}));
    for (const FileObject &object : since.tree_items())
        QVERIFY(object.revision() > before);
    QCOMPARE(since.last_revision(), removed.file_object().revision());

    // Deleting what is already gone succeeds without a change.
    QCOMPARE(m_client->operate(ApiTestClient::object("/a", true, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    // A path that never existed is also accepted as deleted, and the last revision does not move.
    QCOMPARE(m_client->operate(ApiTestClient::object("/never", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    QCOMPARE(m_client->tree(0).last_revision(), since.last_revision());

    // The tombstones come back to life when the path is used again.
    QCOMPARE(m_client->operate(ApiTestClient::object("/a/one.txt", false, digest, 5)).error(), FileOperationResult::SUCCESS);
    // Since the deletion only the file and its folder came back; "/a/sub" stays a tombstone and is
    // not listed again.
    QCOMPARE(described(m_client->tree(since.last_revision())),
             (QMap<QByteArray, QByteArray>{{"/a", "folder"}, {"/a/one.txt", "file"}}));
}

void tst_ServerFiles::treeSinceRevision()
{
    const QByteArray digest = store("tree");
    const qint64 r1 = m_client->operate(ApiTestClient::object("/one", true)).file_object().revision();
    const qint64 r2 = m_client->operate(ApiTestClient::object("/one/a.txt", false, digest, 4)).file_object().revision();
    const qint64 r3 = m_client->operate(ApiTestClient::object("/two", true)).file_object().revision();
    // Each change gets a higher revision, which the since-queries below rely on.
    QVERIFY(r1 < r2 && r2 < r3);

    QCOMPARE(described(m_client->tree(0)).keys(), (QList<QByteArray>{"/one", "/one/a.txt", "/two"}));
    // The tree since r1 leaves out "/one" itself, so only items with revisions strictly above the
    // given one are listed.
    QCOMPARE(described(m_client->tree(r1)).keys(), (QList<QByteArray>{"/one/a.txt", "/two"}));
    QCOMPARE(m_client->tree(r3).tree_items_size(), 0);
    // An empty answer still reports the current last revision, r3.
    QCOMPARE(m_client->tree(r3).last_revision(), r3);
    // Only the root is asked for by the client, but a folder narrows the answer.
    const FileTreeResponse folder = m_client->tree(0, "/one");
    QCOMPARE(folder.pathname(), std::string("/one"));
    QCOMPARE(described(folder).keys(), (QList<QByteArray>{"/one", "/one/a.txt"}));
    // A folder argument that climbs out of the root is refused instead of answered.
    QCOMPARE(m_client->tree(0, "/../x").error(), FileTreeResponse::FAILED);
}

void tst_ServerFiles::pathsIgnoreLetterCase()
{
    const QByteArray digest = store("case");
    // The non-ASCII letter checks that case folding reaches beyond ASCII.
    QCOMPARE(m_client->operate(ApiTestClient::object("/Docs/Über.TXT", false, digest, 4)).error(), FileOperationResult::SUCCESS);
    QCOMPARE(m_client->operate(ApiTestClient::object("/DOCS", true)).error(), FileOperationResult::SUCCESS);
    // The spelling first used stays; "/DOCS" matched the existing folder and did not rename it.
    QCOMPARE(described(m_client->tree(0)).keys(), (QList<QByteArray>{"/Docs", "/Docs/Über.TXT"}));
    QCOMPARE(m_client->operate(ApiTestClient::object("/docs/über.txt", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    // A lower-case delete hit the mixed-case file, and its folder is left alive.
    QCOMPARE(described(m_client->tree(0)),
             (QMap<QByteArray, QByteArray>{{"/Docs", "folder"}, {"/Docs/Über.TXT", "file deleted"}}));
}

void tst_ServerFiles::folderSpellingChangesOnlyForAClientThatKnewIt()
{
    const QByteArray digest = store("spelled");
    QCOMPARE(m_client->operate(ApiTestClient::object("/Box/Inner/a.txt", false, digest, 7)).error(),
             FileOperationResult::SUCCESS);
    // The folder's revision as this client last read it; the respelling below names it as its
    // basis.
    const qint64 folderRevision = m_client->tree(0, "/Box").tree_items(0).revision();
    QCOMPARE(m_client->operate(ApiTestClient::object("/box/Inner/b.txt", false, digest, 7)).error(),
             FileOperationResult::SUCCESS);
    // Naming no revision: the folder exists, nothing changes.
    QCOMPARE(m_client->operate(ApiTestClient::object("/BOX", true)).error(), FileOperationResult::SUCCESS);
    // In byte order "/BOX" sorts before "/Box", so "/Box" as first key shows no respelled folder
    // was created.
    QCOMPARE(described(m_client->tree(0)).firstKey(), QByteArray("/Box"));

    const qint64 before = m_client->tree(0).last_revision();
    // Drains events from the earlier operations so only those caused by the respelling are
    // counted.
    m_client->takeEvents();
    FileObject respelled = ApiTestClient::object("/box", true);
    respelled.set_revision(folderRevision);
    QCOMPARE(m_client->operate(respelled).error(), FileOperationResult::SUCCESS);
    const FileTreeResponse changed = m_client->tree(before);
    // The event names the revision after the whole change, which the items below the folder took last.
    QList<qint64> events;
    // QTRY_VERIFY reruns the expression while processing events until it holds or times out; +=
    // keeps every batch taken along the way.
    QTRY_VERIFY(!(events += m_client->takeEvents()).isEmpty());
    QCOMPARE(events.last(), changed.last_revision());
    // The new spelling is carried down to the items below, which therefore appear in the tree
    // since before.
    QCOMPARE(described(changed), (QMap<QByteArray, QByteArray>{{"/box", "folder"},
                                                               {"/box/Inner", "folder"},
                                                               {"/box/Inner/a.txt", "file"},
                                                               {"/box/Inner/b.txt", "file"}}));
    // A client whose picture of the folder is older than its spelling may not change it back.
    respelled.set_filename("BOX");
    // respelled still names folderRevision, which is now older than the respelling, so changing
    // the spelling again is refused.
    QCOMPARE(m_client->operate(respelled).error(), FileOperationResult::FAILED);
}

void tst_ServerFiles::refusedPaths_data()
{
    // Each row gives a folder and a name that together form a path the service must refuse.
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    QTest::newRow("root itself") << QByteArray("/") << QByteArray("");
    QTest::newRow("relative") << QByteArray("docs") << QByteArray("a.txt");
    QTest::newRow("dot") << QByteArray("/") << QByteArray(".");
    QTest::newRow("dot-dot") << QByteArray("/docs/..") << QByteArray("a.txt");
    QTest::newRow("empty component") << QByteArray("/docs//x") << QByteArray("a.txt");
    QTest::newRow("backslash") << QByteArray("/") << QByteArray("a\\b.txt");
    QTest::newRow("control character") << QByteArray("/") << QByteArray("a\tb.txt");
    QTest::newRow("not utf-8") << QByteArray("/") << QByteArray("\xc4\xe3\xba\xc3");
}

void tst_ServerFiles::refusedPaths()
{
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, name);

    const QByteArray digest = store("x");
    // Starts from a valid file object with stored content, so only the overwritten folder and name
    // can cause the refusal.
    FileObject object = ApiTestClient::object("/x", false, digest, 1);
    object.set_pathname(folder.toStdString());
    object.set_filename(name.toStdString());
    // Every path is tried both as a file and as a folder.
    for (const bool asFolder : {false, true}) {
        object.set_is_folder(asFolder);
        const FileOperationResult result = m_client->operate(object);
        QCOMPARE(result.error(), FileOperationResult::FAILED);
        // Even a refused result echoes the name that was sent.
        QCOMPARE(result.file_object().filename(), name.toStdString());
    }
    // No refused attempt may leave anything behind in the account's tree.
    QCOMPARE(m_client->tree(0).tree_items_size(), 0);
}

void tst_ServerFiles::nothingBeforeLogin()
{
    const QByteArray digest = store("secret plans");
    // A connection that never logs in; m_extra makes cleanup delete it.
    ApiTestClient *anonymous = connected();
    QVERIFY(anonymous);
    m_extra.append(anonymous);
    const FileOperationResult result = anonymous->operate(ApiTestClient::object("/plans.txt", false, digest, 12));
    QCOMPARE(result.error(), FileOperationResult::FAILED);
    QCOMPARE(anonymous->operate(ApiTestClient::object("/folder", true)).error(), FileOperationResult::FAILED);
    QCOMPARE(anonymous->tree(0).error(), FileTreeResponse::FAILED);
    GeneratePublicUrlRequest link;
    *link.mutable_file_object() = ApiTestClient::object("/plans.txt", false, digest, 12);
    const std::optional<GeneratePublicUrlResponse> url =
        anonymous->call<GeneratePublicUrlResponse>(Packet::GENERATE_PUBLIC_URL_REQUEST, link);
    QVERIFY(url);
    // The link request gets an answer, but with an error status, not a link.
    QCOMPARE(url->status(), GeneratePublicUrlResponse::ERR_UNKNOWN);
    QCOMPARE(m_client->tree(0).tree_items_size(), 0);
}

void tst_ServerFiles::quota()
{
    // Sets a 10-byte quota through the server's command interface; 0 is the expected exit status.
    QCOMPARE(m_server.command({QStringLiteral("set-quota"), QString::fromLatin1(m_user), QStringLiteral("10")}), 0);
    const QByteArray six = store("123456");
    const QByteArray five = store("12345");
    QCOMPARE(m_client->operate(ApiTestClient::object("/six", false, six, 6)).error(), FileOperationResult::SUCCESS);
    // Storing the same digest again still counts its size again: 6 used plus 6 would be 12, over
    // 10.
    QCOMPARE(m_client->operate(ApiTestClient::object("/six-too", false, six, 6)).error(), FileOperationResult::OUT_OF_QUOTA);
    // Replacing a file frees its old size.
    QCOMPARE(m_client->operateSeen(ApiTestClient::object("/six", false, five, 5)).error(), FileOperationResult::SUCCESS);
    // Now 5 plus 5 makes exactly 10, which the quota still allows.
    QCOMPARE(m_client->operate(ApiTestClient::object("/five", false, five, 5)).error(), FileOperationResult::SUCCESS);
    // 10 plus 6 would be 16, so this is refused.
    QCOMPARE(m_client->operate(ApiTestClient::object("/one-more", false, six, 6)).error(), FileOperationResult::OUT_OF_QUOTA);
    QCOMPARE(m_client->operate(ApiTestClient::object("/five", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    const std::optional<AccountInfoResponse> info =
        m_client->call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    QVERIFY(info);
    // After deleting "/five" only "/six" with five bytes is counted, against the 10 available.
    QCOMPARE(info->bytes_used(), 5);
    QCOMPARE(info->bytes_available(), 10);
}

void tst_ServerFiles::oneResultPerObject()
{
    const QByteArray digest = store("many");
    FileOperationRequest request;
    *request.add_file_object() = ApiTestClient::object("/m1", true);
    *request.add_file_object() = ApiTestClient::object("/m1/f", false, digest, 4);
    *request.add_file_object() = ApiTestClient::object("/bad/../x", true);
    // Sends three objects in one request and matches the answer by its sequence number.
    const qint64 seq = m_client->send(Packet::FILE_OPERATE_REQUEST, request);
    const std::optional<Packet> packet = m_client->waitFor(Packet::FILE_OPERATE_RESPONSE);
    QVERIFY(packet);
    QCOMPARE(packet->seq(), seq);
    FileOperationResponse response;
    QVERIFY(response.ParseFromString(packet->message_body()));
    QCOMPARE(response.result_list_size(), 3);
    QCOMPARE(response.result_list(0).error(), FileOperationResult::SUCCESS);
    QCOMPARE(response.result_list(1).error(), FileOperationResult::SUCCESS);
    // Results come back in request order, one per object; the third path climbs out of its folder.
    QCOMPARE(response.result_list(2).error(), FileOperationResult::FAILED);
    QVERIFY(response.result_list(1).file_object().revision() > response.result_list(0).file_object().revision());
    // The refused item undoes only itself: what the others changed is kept.
    int kept = 0;
    const FileTreeResponse tree = m_client->tree(0);
    for (const FileObject &item : tree.tree_items())
        kept += item.filename() == "f" || item.filename() == "m1";
    QCOMPARE(kept, 2);

    // A request the client would never send still gets the one result it reads.
    const std::optional<FileOperationResponse> empty =
        m_client->call<FileOperationResponse>(Packet::FILE_OPERATE_REQUEST, FileOperationRequest());
    QVERIFY(empty);
    QCOMPARE(empty->result_list_size(), 1);
    QCOMPARE(empty->result_list(0).error(), FileOperationResult::FAILED);
}

void tst_ServerFiles::emptyFileNeedsNoUpload()
{
    // Nothing is stored first: an empty file with the empty digest and size 0 is accepted
    // directly.
    const FileOperationResult result = m_client->operate(ApiTestClient::object("/empty", false, sha1({}), 0));
    QCOMPARE(result.error(), FileOperationResult::SUCCESS);
}

void tst_ServerFiles::eventsReachEveryConnectionOfTheAccount()
{
    ApiTestClient *second = connected();
    ApiTestClient *stranger = connected();
    ApiTestClient *anonymous = connected();
    // second shares the account, stranger has its own account, and anonymous never logs in.
    QVERIFY(second && stranger && anonymous);
    m_extra << second << stranger << anonymous;
    QCOMPARE(second->login(*m_token), AccountLoginResponse::SUCCESS);
    // The stranger's name reuses the account's three digits, so with "user001" it becomes
    // "stranger001".
    QVERIFY(stranger->signUp("stranger" + m_user.right(3)));

    const FileOperationResult made = m_client->operate(ApiTestClient::object("/shared", true));
    const std::optional<Packet> own = m_client->waitFor(Packet::FILE_EVENT);
    // Both connections of the account get the event, including the one that made the change.
    const std::optional<Packet> other = second->waitFor(Packet::FILE_EVENT);
    QVERIFY(own && other);
    FileEvent event;
    QVERIFY(event.ParseFromString(other->message_body()));
    // The event carries the revision of the change that caused it.
    QCOMPARE(event.revision(), made.file_object().revision());

    // Connections of another account or with no login must get no event.
    QVERIFY(!stranger->waitFor(Packet::FILE_EVENT, -1, 300));
    QVERIFY(!anonymous->waitFor(Packet::FILE_EVENT, -1, 100));
    // What changes nothing is not announced.
    m_client->operate(ApiTestClient::object("/shared", true));
    // Repeating an existing folder changes nothing, so the second connection must see no event.
    QVERIFY(!second->waitFor(Packet::FILE_EVENT, -1, 300));
}

void tst_ServerFiles::publicLinks()
{
    const QByteArray content = "shared with the world";
    const QByteArray digest = store(content);
    QCOMPARE(m_client->operate(ApiTestClient::object("/pub/readme.txt", false, digest, content.size())).error(),
             FileOperationResult::SUCCESS);
    // Builds a link request for a path and returns the parsed answer, empty if none arrived.
    const auto linkFor = [this](const QByteArray &path, bool folder) {
        GeneratePublicUrlRequest request;
        *request.mutable_file_object() = ApiTestClient::object(path, folder);
        return m_client->call<GeneratePublicUrlResponse>(Packet::GENERATE_PUBLIC_URL_REQUEST, request);
    };
    const std::optional<GeneratePublicUrlResponse> link = linkFor("/PUB/readme.txt", false);
    QVERIFY(link);
    QCOMPARE(link->status(), GeneratePublicUrlResponse::SUCCESS);
    // The path is matched without regard to case, and the answer gives the stored spelling.
    QCOMPARE(pathOf(link->file_object()), QByteArray("/pub/readme.txt"));
    const QString url = QString::fromStdString(link->url());
    QVERIFY2(url.startsWith(QStringLiteral("http://127.0.0.1:%1/s/").arg(m_server.webPort())), qPrintable(url));
    // The prefix with a one-digit port is 21 characters, so the whole URL must exceed 45
    // characters.
    QVERIFY(url.size() > QStringLiteral("http://127.0.0.1:1/s/").size() + 24);
    // Asking again for the same file gives the same link.
    QCOMPARE(linkFor("/pub/readme.txt", false)->url(), link->url());

    // Folders get no public link.
    QCOMPARE(linkFor("/pub", true)->status(), GeneratePublicUrlResponse::ERR_UNKNOWN);
    // A file still on its way (the client asks before its upload) has its link already.
    const std::optional<GeneratePublicUrlResponse> early = linkFor("/pub/coming.txt", false);
    QCOMPARE(early->status(), GeneratePublicUrlResponse::SUCCESS);
    QCOMPARE(pathOf(early->file_object()), QByteArray("/pub/coming.txt"));
    QVERIFY(early->url() != link->url());
}

void tst_ServerFiles::staleRevisionIsRefused_data()
{
    // Five kinds times three bases make 15 rows; applied is the expected outcome.
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("basis");
    QTest::addColumn<bool>("applied");

    // A second computer edited /f/doc.txt after the first one read the tree.
    // Basis 0 claims the path is free: it may not replace a live item, but
    // deleting or building on a tombstone loses nothing.
    for (const char *kind : {"put file", "folder over live file", "delete file", "delete folder",
                             "folder over deleted file"}) {
        // Only these two kinds would replace a live file, so only they are refused with basis 0.
        const bool createsOverLive = qstrcmp(kind, "put file") == 0 || qstrcmp(kind, "folder over live file") == 0;
        QTest::newRow((QByteArray(kind) + ", basis 0").constData()) << QByteArray(kind) << QByteArray("none")
                                                                    << !createsOverLive;
        // The current basis is always accepted, and the stale one below always refused.
        QTest::newRow((QByteArray(kind) + ", current basis").constData()) << QByteArray(kind) << QByteArray("current") << true;
        QTest::newRow((QByteArray(kind) + ", stale basis").constData()) << QByteArray(kind) << QByteArray("stale") << false;
    }
}

// The revision the client read is its claim about what it replaces; an
// older one means another computer's change would silently be lost.
void tst_ServerFiles::staleRevisionIsRefused()
{
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, basis);
    QFETCH(bool, applied);

    const QByteArray one = store("edit one");
    const QByteArray two = store("edit two");
    const QByteArray mine = store("edit mine");
    // read is the revision this client saw before the other computer's edit.
    const qint64 read = m_client->operate(ApiTestClient::object("/f/doc.txt", false, one, 8)).file_object().revision();
    FileOperationResult theirs = m_client->operateSeen(ApiTestClient::object("/f/doc.txt", false, two, 8));
    QCOMPARE(theirs.error(), FileOperationResult::SUCCESS);
    // For this kind the other computer's last change is a deletion, leaving a tombstone at the
    // path.
    if (kind == "folder over deleted file") {
        theirs = m_client->operate(ApiTestClient::object("/f/doc.txt", false, {}, 0, true));
        QCOMPARE(theirs.error(), FileOperationResult::SUCCESS);
    }
    // For a folder deletion the basis is the folder's own revision, read from the tree narrowed to
    // "/f".
    const qint64 current = kind == "delete folder" ? m_client->tree(0, "/f").tree_items(0).revision()
                                                   : theirs.file_object().revision();
    // The folder was made before either edit, so its own revision is older than both.
    const qint64 stale = kind == "delete folder" ? current : read;

    // Both folder kinds place a folder at the file's path; they differ only in whether the file
    // was deleted during setup.
    FileObject object = kind == "put file"        ? ApiTestClient::object("/f/doc.txt", false, mine, 9)
                        : kind == "delete file"   ? ApiTestClient::object("/f/doc.txt", false, {}, 0, true)
                        : kind == "delete folder" ? ApiTestClient::object("/f", true, {}, 0, true)
                                                  : ApiTestClient::object("/f/doc.txt", true);
    // The current basis is the whole tree's last revision at this moment.
    object.set_revision(basis == "none" ? 0 : basis == "stale" ? stale : m_client->tree(0).last_revision());
    const qint64 before = m_client->tree(0).last_revision();
    const FileOperationResult result = m_client->operate(object);
    QCOMPARE(result.error(), applied ? FileOperationResult::SUCCESS : FileOperationResult::FAILED);
    // The tree advances exactly when the operation was applied.
    QCOMPARE(m_client->tree(0).last_revision() > before, applied);
    if (!applied) {
        const FileTreeResponse tree = m_client->tree(0, "/f/doc.txt");
        QCOMPARE(tree.tree_items_size(), 1);
        // After a refusal the file still carries the other computer's revision, so their change is
        // kept.
        QCOMPARE(tree.tree_items(0).revision(), theirs.file_object().revision());
    }
}

// Builds main with a core application and no GUI; the moc include is needed because the Q_OBJECT
// class is declared in this file.
QTEST_GUILESS_MAIN(tst_ServerFiles)
#include "tst_ServerFiles.moc"
