#include "DataPortProxy.h"
#include "SyncWorld.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <memory>

Q_DECLARE_METATYPE(DataPortProxy::Fault)

// A content crosses the wire to the service once: an upload whose answer
// was lost after the service stored it, and a content the service already
// holds under another name, cost a request and nothing more. The engine's
// transfers go through a forwarder that counts the bytes and loses what it
// is told to.
class tst_SyncUploadsOnce : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lostFinalAnswerCostsNothing_data();
    void lostFinalAnswerCostsNothing();
    void sameContentInTwoPlacesIsUploadedOnce();

private:
    QString path(const QString &relative) const { return m_engine->folder() + relative; }
    // Whole files only: a content seen half written would be another content.
    bool place(const QString &relative, const QByteArray &content);
    int storedCount(const QString &sha1) const;
    QString uploadsReport() const;

    std::unique_ptr<SyncWorld> m_world;
    std::unique_ptr<DataPortProxy> m_proxy;
    std::unique_ptr<EngineProcess> m_engine;
};

namespace {

// Several upload slices and one read chunk, no two bytes in a row alike.
QByteArray bigContent(char seed)
{
    QByteArray content(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + (i >> 8) * 7 + seed) & 0xff);
    return content;
}

} // namespace

void tst_SyncUploadsOnce::init()
{
    m_world = std::make_unique<SyncWorld>();
    QVERIFY(m_world->start());
    m_proxy = std::make_unique<DataPortProxy>(m_world->server().dataPort());
    QVERIFY(m_proxy->start());
    m_engine = std::make_unique<EngineProcess>();
    m_engine->setDataPort(m_proxy->port());
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::settle(*m_engine));
}

void tst_SyncUploadsOnce::cleanup()
{
    if (QTest::currentTestFailed()) {
        SyncWorld::reportFailure(m_engine.get());
        qWarning("data port connections:\n%s\nservice log (end):\n%s", qPrintable(uploadsReport()),
                 m_world ? m_world->server().log().right(4000).constData() : "");
    }
    if (m_engine && m_engine->isRunning())
        QCOMPARE(m_engine->stop(), 0);
    m_engine.reset();
    m_proxy.reset();
    m_world.reset();
}

bool tst_SyncUploadsOnce::place(const QString &relative, const QByteArray &content)
{
    const QString staged = QFileInfo(m_engine->folder()).absolutePath() + QStringLiteral("/staged");
    const QString target = path(relative);
    return TestFiles::write(staged, content) && QDir().mkpath(QFileInfo(target).absolutePath())
        && std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) == 0;
}

int tst_SyncUploadsOnce::storedCount(const QString &sha1) const
{
    int count = 0;
    for (const QByteArray &line : m_world->server().log().split('\n')) {
        if (line.contains("DataConnection::serveUpload") && line.contains(sha1.toLatin1())
            && line.contains(" stored ") && !line.contains("not stored"))
            ++count;
    }
    return count;
}

QString tst_SyncUploadsOnce::uploadsReport() const
{
    QStringList lines;
    if (m_proxy) {
        for (const DataPortProxy::Connection &c : m_proxy->connections())
            lines << QStringLiteral("command %1 sha1 %2 size %3 first answer %4 request %5 to service %6 "
                                    "to client %7%8")
                         .arg(c.command)
                         .arg(QString::fromLatin1(c.sha1))
                         .arg(c.size)
                         .arg(c.firstStatus)
                         .arg(c.requestBytes)
                         .arg(c.toService)
                         .arg(c.toClient)
                         .arg(c.faulted ? QStringLiteral(" (faulted)") : QString());
    }
    return lines.join('\n');
}

void tst_SyncUploadsOnce::lostFinalAnswerCostsNothing_data()
{
    QTest::addColumn<DataPortProxy::Fault>("fault");
    QTest::addColumn<bool>("changed");
    QTest::newRow("new file, final answer lost") << DataPortProxy::Fault::LoseFinalAnswer << false;
    QTest::newRow("changed file, final answer lost") << DataPortProxy::Fault::LoseFinalAnswer << true;
    // The retry comes at once, while the service may still be storing the first attempt.
    QTest::newRow("new file, cut after the content") << DataPortProxy::Fault::CutAfterContent << false;
    // The next attempt comes from a fresh process, which finds the file at its start-up scan.
    QTest::newRow("new file, engine killed waiting for the final answer")
        << DataPortProxy::Fault::HoldFinalAnswer << false;
}

void tst_SyncUploadsOnce::lostFinalAnswerCostsNothing()
{
    QFETCH(DataPortProxy::Fault, fault);
    QFETCH(bool, changed);
    if (changed) {
        QVERIFY(place("/big.bin", "the first version"));
        QVERIFY(SyncWorld::synced(*m_engine, {"/big.bin"}));
    }
    const QByteArray content = bigContent('a');
    const QString sha1 = TestFiles::sha1Hex(content);
    m_proxy->setFault(fault, 1);
    QVERIFY(place("/big.bin", content));
    if (fault == DataPortProxy::Fault::HoldFinalAnswer) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_proxy->uploadsOf(sha1.toLatin1()).isEmpty()
                                     && m_proxy->uploadsOf(sha1.toLatin1()).first().faulted,
                                 SyncWorld::kSettleTimeoutMs);
        m_engine->kill();
        QVERIFY(m_world->startEngine(*m_engine));
    }
    QVERIFY(SyncWorld::synced(*m_engine, {"/big.bin"}));
    if (fault != DataPortProxy::Fault::HoldFinalAnswer)
        QVERIFY(m_engine->lines().contains(QStringLiteral("fail /big.bin")));

    const QList<DataPortProxy::Connection> uploads = m_proxy->uploadsOf(sha1.toLatin1());
    QVERIFY2(uploads.size() >= 2, qPrintable(uploadsReport()));
    // The first attempt carried the whole content and never heard that it was stored ...
    QVERIFY(uploads.first().faulted);
    QCOMPARE(uploads.first().firstStatus, 0);
    QCOMPARE(uploads.first().contentBytes(), qint64(content.size()));
    // ... which the service did; every later attempt is told so and sends its request alone.
    for (qsizetype i = 1; i < uploads.size(); ++i) {
        QVERIFY2(!uploads.at(i).faulted, qPrintable(uploadsReport()));
        QCOMPARE(uploads.at(i).firstStatus, 1);
        QCOMPARE(uploads.at(i).contentBytes(), qint64(0));
    }
    QCOMPARE(storedCount(sha1), 1);

    // No conflict copy: the folder holds the one file, with the new content.
    const TreeCapture folder = TreeCapture::ofFolder(m_engine->folder());
    QCOMPARE(folder.items().keys(), QStringList{QStringLiteral("/big.bin")});
    QCOMPARE(folder.items().value(QStringLiteral("/big.bin")).sha1, sha1);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncUploadsOnce::sameContentInTwoPlacesIsUploadedOnce()
{
    const QByteArray content = bigContent('s');
    const QString sha1 = TestFiles::sha1Hex(content);
    QVERIFY(place("/a/one.bin", content));
    QVERIFY(place("/b/two.bin", content));
    QVERIFY(SyncWorld::synced(*m_engine, {"/a/one.bin", "/b/two.bin"}));
    // A copy made later, elsewhere, once the service has long held the content.
    QVERIFY(place("/c/d/three.bin", content));
    QVERIFY(SyncWorld::synced(*m_engine, {"/c/d/three.bin"}));

    QCOMPARE(storedCount(sha1), 1);
    qint64 contentBytes = 0;
    for (const DataPortProxy::Connection &upload : m_proxy->uploadsOf(sha1.toLatin1()))
        contentBytes += upload.contentBytes();
    QVERIFY2(contentBytes == content.size(), qPrintable(uploadsReport()));
    const TreeCapture service = m_world->serviceTree();
    for (const char *name : {"/a/one.bin", "/b/two.bin", "/c/d/three.bin"})
        QCOMPARE(service.items().value(QString::fromLatin1(name)).sha1, sha1);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

int main(int argc, char *argv[])
{
    // Each scenario runs an engine against a real service on a shared machine.
    qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QCoreApplication app(argc, argv);
    tst_SyncUploadsOnce test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_SyncUploadsOnce.moc"
