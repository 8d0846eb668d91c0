/*
 * Tests the client's protobuf wire rules and the conversion between FileObject messages and
 * TreeItem entries. The envelope rows feed raw hex bytes through Packet parsing. The completeness
 * rows build messages with one field cleared and parse them back through reflection, looked up by
 * type name. The conversion rows push fixed field values through FileObjectConverter in both
 * directions, and the tests expect a refused conversion to leave the target item exactly as it
 * was. The two helpers turn the spaced hex strings of the rows into bytes and back, so expected
 * encodings read as they are written.
 */
#include <QtTest>

#include "FileObjectConverter.h"
#include "Kel.pb.h"
#include "TreeItem.h"

#include <string>

// What goes on the wire and what comes back from it: the envelope's parse
// and serialise rules, and the mapping between server objects and items,
// including which server paths the client refuses to act on.
class tst_WireFormat : public QObject
{
    Q_OBJECT

private slots:
    void envelopeParse_data();
    void envelopeParse();
    void setDefaultsAreWritten();
    void completeness_data();
    void completeness();
    void itemToFileObject_data();
    void itemToFileObject();
    void fileObjectToItem_data();
    void fileObjectToItem();
    void fileObjectDigest_data();
    void fileObjectDigest();
};

namespace {

std::string bytes(const char *hex)
{
    // fromHex skips the spaces between pairs, so a row's "08 12 18 05" becomes four bytes.
    return QByteArray::fromHex(hex).toStdString();
}

QByteArray hex(const std::string &s)
{
    // Gives lower-case pairs joined by spaces, the same form as the expected strings, so a failed
    // comparison prints readably.
    return QByteArray::fromStdString(s).toHex(' ');
}

FileObject completeObject()
{
    // Sets each field the completeness rows clear one by one, but not last_modified, and still
    // passes IsInitialized. It is the baseline both for those rows and for the digest test.
    FileObject o;
    o.set_pathname("/docs");
    o.set_filename("a.txt");
    o.set_is_folder(false);
    o.set_sha1_checksum("abc");
    o.set_size(3);
    o.set_revision(7);
    o.set_is_deleted(false);
    return o;
}

} // namespace

void tst_WireFormat::envelopeParse_data()
{
    // Each input is protobuf wire bytes: 08 tags field 1 (type) and 18 tags field 3 (seq), both
    // varints. The rows show that parsing needs the type but not seq, and that seq is still read
    // when parsing fails.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<int>("type");
    QTest::addColumn<qlonglong>("seq");

    QTest::newRow("last declared type") << QByteArray("08 12 18 05") << true << 18 << 5LL;
    // 19 is past the last declared type, so it is not taken as the type. With the type then absent
    // the parse fails and type() reads 0, while seq is still 5.
    QTest::newRow("type 19 is not a type") << QByteArray("08 13 18 05") << false << 0 << 5LL;
    // e8 07 is a two-byte varint, 1000, so this row checks a value well beyond the enum rather
    // than just past its end.
    QTest::newRow("type far out of range") << QByteArray("08 e8 07 18 05") << false << 0 << 5LL;
    // 48 01 is field 9, which the envelope does not declare. Parsing still succeeds, and the size
    // check below requires the field to survive reserialising.
    QTest::newRow("unknown field kept aside") << QByteArray("08 02 48 01 18 09") << true << 2 << 9LL;
    // A type of 0 with no seq parses, so seq falls back to 0.
    QTest::newRow("no body at all") << QByteArray("08 00") << true << 0 << 0LL;
    QTest::newRow("no type") << QByteArray("18 03") << false << 0 << 3LL;
}

void tst_WireFormat::envelopeParse()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, parses);
    QFETCH(int, type);
    QFETCH(qlonglong, seq);

    const std::string wire = bytes(input.constData());
    Packet packet;
    // ParseFromString can fail after reading some fields, which is why type and seq are checked in
    // both outcomes.
    QCOMPARE(packet.ParseFromString(wire), parses);
    QCOMPARE(int(packet.type()), type);
    QCOMPARE(qlonglong(packet.seq()), seq);
    // Whatever the envelope does not know travels on unchanged.
    if (parses)
        QCOMPARE(packet.SerializeAsString().size(), wire.size());
}

void tst_WireFormat::setDefaultsAreWritten()
{
    // The messages track presence, so a field set to its default is still written: an empty msg
    // gives 0a 00 rather than nothing.
    PingRequest ping;
    ping.set_msg(std::string());
    QCOMPARE(hex(ping.SerializeAsString()), QByteArray("0a 00"));

    Packet packet;
    packet.set_type(Packet::PING_REQUEST);
    packet.set_seq(0);
    packet.set_message_body(ping.SerializeAsString());
    // Seq 0 is written as 18 00, and the body goes in as an opaque two-byte string, 22 02 followed
    // by its bytes.
    QCOMPARE(hex(packet.SerializeAsString()), QByteArray("08 11 18 00 22 02 0a 00"));

    packet.set_type(Packet::ACCOUNT_INFO_REQUEST);
    // An empty request body still appears, as 22 00, because the field was set.
    packet.set_message_body(AccountInfoRequest().SerializeAsString());
    QCOMPARE(hex(packet.SerializeAsString()), QByteArray("08 0f 18 00 22 00"));
}

void tst_WireFormat::completeness_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("complete");

    const FileObject full = completeObject();
    QTest::newRow("file object without last_modified")
        << "FileObject" << QByteArray::fromStdString(full.SerializeAsString()) << true;
    const char *fieldNames[] = {"pathname", "filename", "is_folder", "sha1_checksum", "size", "revision", "is_deleted"};
    // Assumes field numbers 1 to 7 follow the order of fieldNames. Each pass copies the full
    // object and clears one field by reflection, so exactly one field is missing per row.
    for (int field = 1; field <= 7; ++field) {
        FileObject o = full;
        o.GetReflection()->ClearField(&o, o.GetDescriptor()->FindFieldByNumber(field));
        // SerializePartialAsString is needed because the cleared object no longer has every field
        // it requires.
        const QByteArray wire = QByteArray::fromStdString(o.SerializePartialAsString());
        QTest::addRow("file object without %s", fieldNames[field - 1]) << "FileObject" << wire << false;
        // One incomplete object, the one lacking pathname, is enough to show that a nested
        // incomplete item makes both response types incomplete too.
        if (field == 1) {
            FileOperationResponse response;
            auto *result = response.add_result_list();
            result->set_error(FileOperationResult::SUCCESS);
            *result->mutable_file_object() = o;
            QTest::newRow("operation response holding an incomplete item")
                << "FileOperationResponse" << QByteArray::fromStdString(response.SerializePartialAsString()) << false;
            FileTreeResponse tree;
            tree.set_error(FileTreeResponse::SUCCESS);
            tree.set_pathname("/");
            tree.set_last_revision(1);
            *tree.add_tree_items() = o;
            QTest::newRow("tree response holding an incomplete item")
                << "FileTreeResponse" << QByteArray::fromStdString(tree.SerializePartialAsString()) << false;
        }
    }
    // A token response carrying only an error code counts as complete, so a refusal needs none of
    // the other fields.
    AccountTokenResponse refused;
    refused.set_error(AccountTokenResponse::ERR_INVALID_LOGIN);
    QTest::newRow("token response with error only")
        << "AccountTokenResponse" << QByteArray::fromStdString(refused.SerializeAsString()) << true;
    // An empty body is complete for AccountInfoResponse but not for VersionResponse, which has at
    // least one field that must be present.
    QTest::newRow("version response from an empty body") << "VersionResponse" << QByteArray() << false;
    QTest::newRow("account info from an empty body") << "AccountInfoResponse" << QByteArray() << true;
}

void tst_WireFormat::completeness()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, input);
    QFETCH(bool, complete);

    // A name not in the generated pool gives null, which fails the row before anything is parsed.
    const google::protobuf::Descriptor *descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(message.toStdString());
    QVERIFY(descriptor);
    std::unique_ptr<google::protobuf::Message> parsed(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    // ParsePartialFromArray accepts input with required fields missing, so completeness is judged
    // by IsInitialized alone and an incomplete row does not fail at parsing.
    QVERIFY(parsed->ParsePartialFromArray(input.constData(), int(input.size())));
    QCOMPARE(parsed->IsInitialized(), complete);
}

void tst_WireFormat::itemToFileObject_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("pathname");
    QTest::addColumn<QString>("filename");

    // The converter splits the item path at its last slash: "/a.txt" gives pathname "/" and
    // filename "a.txt". Non-ASCII names come back unchanged through UTF-8.
    QTest::newRow("in a folder") << "/docs/a.txt" << "/docs" << "a.txt";
    QTest::newRow("at the top level") << "/a.txt" << "/" << "a.txt";
    QTest::newRow("deeper, non-ASCII") << QStringLiteral("/文档/报告/说明.txt") << QStringLiteral("/文档/报告")
                                       << QStringLiteral("说明.txt");
}

void tst_WireFormat::itemToFileObject()
{
    QFETCH(QString, path);
    QFETCH(QString, pathname);
    QFETCH(QString, filename);

    // Every field is set to a non-default value, with folder and deleted both true, so a field the
    // converter drops or mixes up shows as a mismatch.
    TreeItem item;
    item.setPath(path);
    item.setSha1(QStringLiteral("ABCDEF"));
    item.setSize(12);
    item.setMtime(1700000000);
    item.setRevision(4);
    item.setIsFolder(true);
    item.setIsDeleted(true);
    FileObject object;
    FileObjectConverter::toFileObject(item, &object);

    QCOMPARE(QString::fromStdString(object.pathname()), pathname);
    QCOMPARE(QString::fromStdString(object.filename()), filename);
    QCOMPARE(object.sha1_checksum(), std::string("ABCDEF"));
    QCOMPARE(object.size(), 12);
    QCOMPARE(object.revision(), 4);
    QVERIFY(object.is_folder());
    QVERIFY(object.is_deleted());
    // The item's mtime is not sent, so last_modified stays unset, yet the object is still
    // complete.
    QVERIFY(!object.has_last_modified());
    QVERIFY(object.IsInitialized());
}

void tst_WireFormat::fileObjectToItem_data()
{
    QTest::addColumn<QString>("pathname");
    QTest::addColumn<QString>("filename");
    // Accepted rows join pathname and filename with exactly one slash, so "/docs/" and "a.txt"
    // give "/docs/a.txt". Refused rows cover an empty or relative pathname; empty, "." or ".."
    // components; separators or backslashes in the file name; and control characters from NUL
    // through C1. Dots inside a longer name are allowed.
    QTest::addColumn<QString>("path"); // null: refused, the item stays as it was

    QTest::newRow("top level") << "/" << "a.txt" << "/a.txt";
    QTest::newRow("in a folder") << "/docs" << "a.txt" << "/docs/a.txt";
    QTest::newRow("folder with trailing slash") << "/docs/" << "a.txt" << "/docs/a.txt";
    QTest::newRow("a folder item") << "/" << "docs" << "/docs";
    QTest::newRow("non-ASCII") << QStringLiteral("/文档") << QStringLiteral("说明 1.txt") << QStringLiteral("/文档/说明 1.txt");
    QTest::newRow("dots inside a name") << "/a..b" << "..c" << "/a..b/..c";

    QTest::newRow("empty path name") << "" << "a.txt" << QString();
    QTest::newRow("empty file name") << "/docs" << "" << QString();
    QTest::newRow("the root itself") << "/" << "" << QString();
    QTest::newRow("relative path name") << "docs" << "a.txt" << QString();
    QTest::newRow("parent in the path name") << "/docs/../.." << "a.txt" << QString();
    QTest::newRow("parent as the file name") << "/docs" << ".." << QString();
    QTest::newRow("current folder component") << "/./docs" << "a.txt" << QString();
    QTest::newRow("current folder as the file name") << "/docs" << "." << QString();
    QTest::newRow("empty component") << "/docs//x" << "a.txt" << QString();
    QTest::newRow("slash in the file name") << "/docs" << "x/a.txt" << QString();
    QTest::newRow("parent through the file name") << "/docs" << "../a.txt" << QString();
    QTest::newRow("backslash") << "/docs" << "..\\a.txt" << QString();
    // QChar(0) is built explicitly because a string literal would end at the NUL.
    QTest::newRow("NUL") << "/docs" << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << QString();
    QTest::newRow("line feed") << "/docs\n" << "a.txt" << QString();
    QTest::newRow("escape") << "/docs" << QString(QChar(0x1b)) + "a" << QString();
    QTest::newRow("delete character") << "/docs" << QString(QChar(0x7f)) << QString();
    QTest::newRow("C1 control") << "/docs" << QString(QChar(0x85)) + "a" << QString();
}

void tst_WireFormat::fileObjectToItem()
{
    QFETCH(QString, pathname);
    QFETCH(QString, filename);
    QFETCH(QString, path);

    FileObject object;
    // The non-ASCII rows go onto the wire as UTF-8 through toStdString.
    object.set_pathname(pathname.toStdString());
    object.set_filename(filename.toStdString());
    object.set_is_folder(true);
    object.set_sha1_checksum("ABC");
    object.set_size(5);
    object.set_revision(6);
    object.set_is_deleted(true);
    // last_modified is set to 123 against an item mtime of 9. The mtime check below expects 9 in
    // every row, accepted or refused, so the value is never copied.
    object.set_last_modified(123);

    TreeItem item;
    item.setMtime(9);
    const bool accepted = FileObjectConverter::toTreeItem(object, &item);
    QCOMPARE(accepted, !path.isNull());
    QCOMPARE(item.mtime(), 9);
    // A refused object must leave every field at a fresh TreeItem's value, so nothing is
    // half-copied before the check fails.
    if (path.isNull()) {
        QCOMPARE(item.path(), QString());
        QCOMPARE(item.sha1(), QString());
        QCOMPARE(item.size(), 0);
        QCOMPARE(item.revision(), 0);
        QVERIFY(!item.isFolder());
        QVERIFY(!item.isDeleted());
        return;
    }
    QCOMPARE(item.path(), path);
    QCOMPARE(item.sha1(), QStringLiteral("ABC"));
    QCOMPARE(item.size(), 5);
    QCOMPARE(item.revision(), 6);
    QVERIFY(item.isFolder());
    QVERIFY(item.isDeleted());
}

void tst_WireFormat::fileObjectDigest_data()
{
    // Only hex digits in either case, or an empty value, are accepted. Anything that could change
    // the cache file name the digest becomes is refused, as are bytes that are not ASCII hex
    // digits even where some encoding shows them as digits.
    QTest::addColumn<QByteArray>("sha1"); // wire bytes
    QTest::addColumn<bool>("accepted");

    QTest::newRow("lower case") << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709") << true;
    QTest::newRow("upper case") << QByteArray("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709") << true;
    QTest::newRow("none, as for a folder") << QByteArray() << true;
    // The digest names the downloaded file in the cache folder.
    QTest::newRow("climbs out of the cache folder") << QByteArray("../../.bashrc") << false;
    QTest::newRow("separator") << QByteArray("da39/a3ee") << false;
    QTest::newRow("backslash") << QByteArray("da39\\a3ee") << false;
    QTest::newRow("the cache folder's parent") << QByteArray("..") << false;
    QTest::newRow("NUL") << QByteArray("da39\0a3ee", 9) << false;
    QTest::newRow("full-width digits in GBK") << QByteArray::fromHex("a3b0a3b1") << false;
}

void tst_WireFormat::fileObjectDigest()
{
    QFETCH(QByteArray, sha1);
    QFETCH(bool, accepted);

    FileObject object = completeObject();
    object.set_sha1_checksum(sha1.toStdString());
    TreeItem item;
    QCOMPARE(FileObjectConverter::toTreeItem(object, &item), accepted);
    QCOMPARE(item.path(), accepted ? QStringLiteral("/docs/a.txt") : QString());
    // The digest is compared through fromLatin1, so an accepted value must arrive byte for byte. A
    // refusal leaves both path and sha1 empty.
    QCOMPARE(item.sha1(), accepted ? QString::fromLatin1(sha1) : QString());
}

QTEST_GUILESS_MAIN(tst_WireFormat)
#include "tst_WireFormat.moc"
