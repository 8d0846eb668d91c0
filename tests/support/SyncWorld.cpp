/*
 * Builds and drives one sync scenario. start launches the server, creates the fixed account and
 * logs the API client in as a second device. Engines are started against the same server and
 * account. The wait helpers match the engine's printed lines and then wait for it to settle, and
 * differences compares the folder, the service and the files table, with the disk as the reference
 * side.
 */
#include "SyncWorld.h"

#include "TestFiles.h"

bool SyncWorld::start(const QStringList &serverConfig)
{
    m_server.setConfig(serverConfig);
    if (!m_server.start())
        return false;
    const QByteArray email = QByteArray(kUser) + "@example.com";
    // A non-zero result from create-account fails start; the password is passed with a trailing
    // newline.
    if (m_server.command({QStringLiteral("create-account"), QString::fromLatin1(kUser), QString::fromLatin1(email)},
                         nullptr, QByteArray(kPassword) + '\n')
        != 0)
        return false;
    return connectApi();
}

bool SyncWorld::connectApi()
{
    // Replaces and destroys any earlier client before logging in again.
    m_api = std::make_unique<ApiTestClient>();
    if (!m_api->connectTo(m_server.apiPort(), m_server.caPem()))
        return false;
    const AccountTokenResponse token = m_api->tokenFor(kUser, kPassword, "other-computer");
    return token.error() == AccountTokenResponse::SUCCESS && m_api->login(token.token()) == AccountLoginResponse::SUCCESS;
}

bool SyncWorld::restartServer(bool crash, const std::function<void()> &whileStopped)
{
    // The ports are read before the stop, so the restarted server comes back on the same ones the
    // engines and the API client already use.
    const QStringList fixed = {QStringLiteral("api_port=%1").arg(m_server.apiPort()),
                               QStringLiteral("data_port=%1").arg(m_server.dataPort()),
                               QStringLiteral("web_port=%1").arg(m_server.webPort())};
    // A crash kills the process without checking the result; only a normal stop can make the
    // restart fail here.
    if (crash)
        m_server.kill();
    else if (!m_server.stop())
        return false;
    if (whileStopped)
        whileStopped();
    m_server.setConfig(fixed);
    return m_server.start() && connectApi();
}

std::unique_ptr<EngineProcess> SyncWorld::startEngine()
{
    auto engine = std::make_unique<EngineProcess>();
    if (!startEngine(*engine))
        return nullptr;
    return engine;
}

bool SyncWorld::startEngine(EngineProcess &engine)
{
    engine.pointAt(m_server);
    return engine.start(QString::fromLatin1(kUser), kPassword) && engine.waitReady();
}

bool SyncWorld::putFile(const QByteArray &path, const QByteArray &content)
{
    // The content goes into the store first, and then the item is registered with its SHA-1 and
    // size, so the item refers to bytes the store already holds.
    if (m_server.storeContent(kUser, content).isEmpty())
        return false;
    const FileObject object = ApiTestClient::object(path, false, TestFiles::sha1Hex(content).toLatin1(), content.size());
    return m_api->operateSeen(object).error() == FileOperationResult::SUCCESS;
}

bool SyncWorld::putFolder(const QByteArray &path)
{
    return m_api->operateSeen(ApiTestClient::object(path, true)).error() == FileOperationResult::SUCCESS;
}

bool SyncWorld::removeOnService(const QByteArray &path, bool folder)
{
    return m_api->operateSeen(ApiTestClient::object(path, folder, {}, 0, true)).error()
           == FileOperationResult::SUCCESS;
}

TreeCapture SyncWorld::serviceTree()
{
    const TreeCapture tree = TreeCapture::ofService(*m_api);
    // Only one retry: if the reconnect fails, the first, invalid capture is returned, and
    // differences reports its error.
    if (tree.isValid() || !connectApi())
        return tree;
    return TreeCapture::ofService(*m_api);
}

QString SyncWorld::differences(EngineProcess &engine)
{
    // The disk is listed first, so it is the side the others are compared with.
    return TreeCapture::differences({{QStringLiteral("disk"), TreeCapture::ofFolder(engine.folder())},
                                     {QStringLiteral("server"), serviceTree()},
                                     {QStringLiteral("files"), TreeCapture::ofFilesTable(engine.databaseFile())}});
}

bool SyncWorld::settle(EngineProcess &engine)
{
    return engine.waitSettled(kSettleTimeoutMs);
}

bool SyncWorld::synced(EngineProcess &engine, const QStringList &paths)
{
    return reported(engine, QStringLiteral("done"), paths);
}

bool SyncWorld::heldBack(EngineProcess &engine, const QStringList &paths)
{
    return reported(engine, QStringLiteral("held"), paths);
}

bool SyncWorld::reported(EngineProcess &engine, const QString &word, const QStringList &paths)
{
    QStringList lines;
    // Expected lines look like "done /a.txt"; every path must appear before the settle wait
    // starts.
    for (const QString &p : paths)
        lines << word + QLatin1Char(' ') + p;
    return engine.waitForLines(lines, kSettleTimeoutMs) && settle(engine);
}

bool SyncWorld::failed(EngineProcess &engine, const QStringList &paths)
{
    QStringList lines;
    for (const QString &p : paths)
        lines << QStringLiteral("fail ") + p;
    return engine.waitForLines(lines, kSettleTimeoutMs) && settle(engine);
}

void SyncWorld::reportFailure(EngineProcess *engine)
{
    if (engine)
        qWarning("engine output:\n%s\nengine diagnostics (end):\n%s", qPrintable(engine->lines().join('\n')),
                 qPrintable(engine->diagnostics().right(6000)));
}
