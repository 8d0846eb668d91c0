/*
 * Tests the version updater and its reminder dialog against a spawned service and small hand-made
 * web peers. initTestCase makes a throwaway certificate authority and two publishers with OpenSSL,
 * gives Authenticode the root and one publisher as the running program's signer, and points TMPDIR
 * at a private folder; init then stops the last test's service and empties that folder and the
 * update folder. Download tests write a shell script as the setup program, sign it or not, serve
 * it, and watch KelvoUpdatedCompleted and KelvoUpdateCurrentState, seeing a started setup through
 * the marker file the script writes. Dialog tests run the dialog through runModal and answer
 * message boxes with MessageBoxDriver.
 */
#include "Authenticode.h"
#include "ClientSettings.h"
#include "DiagnosticCapture.h"
#include "DialogScreenshot.h"
#include "KelvoVersionUpdater.h"
#include "MessageBoxDriver.h"
#include "OtherUser.h"
#include "ServerProcess.h"
#include "autoupdateReminderDialog.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <functional>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Versions hold one byte per part, highest first: 66048 is 0x00010200, read as 0.1.2.0. A minimal
// version above kOwn makes the update required.
constexpr qint32 kNewest = 66048;   // 0.1.2.0
constexpr qint32 kOwn = 65792;      // 0.1.1.0
// The outer loop in runModal ends with this when the dialog closed normally and with this plus one
// when the 60 s guard fires; an exit request ends it with 0 instead.
constexpr int kNoExitRequest = 7;

// Gives an empty array when the file can't be opened, so a missing file compares equal to empty
// content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates an existing file; true only when every byte was written.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A certificate authority and two publishers made with OpenSSL for this run.
struct SigningKit
{
    // Working folder for openssl; make reads the results out of it into the fields.
    QTemporaryDir dir;
    QByteArray caPem, signerPem, signerKey, otherPem, otherKey;

    // Counts a run as a success only on a normal exit with code 0 within 60 s.
    bool openssl(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Makes a self-signed root valid for 2 days, then for "signer" and "other" a key and a request
    // each, signed by that root, so the two publishers share one root.
    bool make()
    {
        const QStringList keyArgs{QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes")};
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + keyArgs
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                   QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=Test Root")}))
            return false;
        for (const QString &name : {QStringLiteral("signer"), QStringLiteral("other")}) {
            if (!openssl(QStringList{QStringLiteral("req")} + keyArgs
                         + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                                       name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=Publisher ") + name}))
                return false;
            if (!openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                          QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                          QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                          QStringLiteral("-out"), name + QStringLiteral(".pem")}))
                return false;
        }
        caPem = readAll(dir.filePath(QStringLiteral("ca.pem")));
        signerPem = readAll(dir.filePath(QStringLiteral("signer.pem")));
        signerKey = readAll(dir.filePath(QStringLiteral("signer.key")));
        otherPem = readAll(dir.filePath(QStringLiteral("other.pem")));
        otherKey = readAll(dir.filePath(QStringLiteral("other.key")));
        // Only the three certificates are checked for content here.
        return !caPem.isEmpty() && !signerPem.isEmpty() && !otherPem.isEmpty();
    }
};

// A web peer with odd answers the service never gives: one answer for
// every connection, then the connection is closed.
class OddWebServer : public QObject
{
public:
    // Port 0 lets the system choose a free local port; port() reports it.
    explicit OddWebServer(const QByteArray &answer)
        : m_answer(answer)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() {
                    // Answers once the end of the request headers is seen; the answered property
                    // keeps a later readyRead on the same socket from writing the answer again.
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write(m_answer);
                    // Closing after the answer ends the body for a client that reads to the end of
                    // the connection, as the Connection: close answers expect.
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once the peer has disconnected.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

// A setup program that records its arguments, so a start can be seen.
QByteArray setupScript(const QString &marker, int padding)
{
    // The script writes its arguments to the marker, so a marker holding "/S\n" shows the setup
    // was started with /S.
    QByteArray script = "#!/bin/sh\necho \"$@\" > '" + marker.toUtf8() + "'\nexit 0\n";
    // A comment line of padding sets the file size without changing what the script does, e.g. 3 *
    // 1024 * 1024 bytes in download.
    script += "#" + QByteArray(padding, 'x') + "\n";
    return script;
}

struct ModalRun
{
    // Stays -1 when the outer loop ended before exec returned.
    int result = -1;
    bool exitRequested = false;
};

// The dialog runs modally inside a loop of its own; an exit request ends
// every loop with 0.
ModalRun runModal(QDialog *dialog, const std::function<void()> &steps, int settleMs = 50)
{
    ModalRun run;
    QEventLoop outer;
    // Deferred so that exec runs inside the outer loop rather than before it starts.
    QTimer::singleShot(0, &outer, [&]() {
        // Posted to the dialog before exec, so the steps run only after the modal loop has begun
        // and the window is exposed.
        QTimer::singleShot(0, dialog, [&]() {
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            steps();
        });
        run.result = dialog->exec();
        // After exec returns, settleMs more of event handling lets follow-up work run, e.g. an
        // exit request made just as the dialog closed.
        QTimer::singleShot(settleMs, &outer, [&]() { outer.exit(kNoExitRequest); });
    });
    // Ends a dialog that never closes after 60 s, with a code that is neither 0 nor
    // kNoExitRequest.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &outer, [&]() { outer.exit(kNoExitRequest + 1); });
    guard.start(60000);
    // Only an exit request makes the outer loop return 0; the two timers use other codes.
    run.exitRequested = outer.exec() == 0;
    if (run.exitRequested) {
        // Until the application's own loop has run again, every new loop
        // would end at once.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    return run;
}

// Looks up a push button by object name; null when the widget has none of that name.
QPushButton *button(QWidget *w, const char *name)
{
    return w->findChild<QPushButton *>(QLatin1String(name));
}

} // namespace

class tst_Updater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void setupPath_data();
    void setupPath();
    void download_data();
    void download();
    void incompleteDownloadFails_data();
    void incompleteDownloadFails();
    void existingFileIsReusedWithoutNetwork_data();
    void existingFileIsReusedWithoutNetwork();
    void temporaryFileCannotBeCreated();
    void updateFolderIsTheUsersOwn();
    void plantedInTheSharedTemporaryFolder_data();
    void plantedInTheSharedTemporaryFolder();
    void foundInTheUpdateFolder_data();
    void foundInTheUpdateFolder();
    void changedAfterTheCheckIsNotStarted_data();
    void changedAfterTheCheckIsNotStarted();
    void setupThatCannotStartIsAFailure_data();
    void setupThatCannotStartIsAFailure();
    void notesShowVersionThenUpdateLog();
    void laterAndCancel_data();
    void laterAndCancel();
    void cancelDuringRequiredDownload_data();
    void cancelDuringRequiredDownload();
    void updateNowStartsTheSetupAndEnds();
    void failedDownload_data();
    void failedDownload();
    void progressNeverMovesBack();
    void screenshots();

private:
    void serve(const QByteArray &setup, bool withSetup = true);
    QByteArray signedSetup(const QByteArray &content);
    void pointClientAt(quint16 webPort);

    // Made once per run; its root and first publisher are the ones Authenticode is given.
    SigningKit m_kit;
    // Becomes TMPDIR, i.e. the shared temporary folder, for the run; init empties it before each
    // test.
    QTemporaryDir m_temp;
    // Holds the notes, the made and served setups, the settings file, the marker and the other
    // files tests point the client at.
    QTemporaryDir m_files;
    // Reset in init, so a service started by serve lives only until the next test.
    std::unique_ptr<ServerProcess> m_server;
    // Path the setup script writes its arguments to; removed in init.
    QString m_marker;
};

void tst_Updater::initTestCase()
{
    QVERIFY(m_kit.make());
    QVERIFY(Authenticode::setTrustedRoots(m_kit.caPem));
    QVERIFY(Authenticode::setRunningProgramSigner(m_kit.signerPem));
    // TMPDIR must be set before QDir::tempPath is first used; the compare confirms the temporary
    // folder is now m_temp.
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    QCOMPARE(QDir::tempPath(), QDir(m_temp.path()).canonicalPath());
    m_marker = m_files.filePath(QStringLiteral("setup-ran"));
    // Served as the release notes; notesShowVersionThenUpdateLog and screenshots wait for this
    // text.
    QVERIFY(writeAll(m_files.filePath(QStringLiteral("notes.txt")), "- 新的截图工具\n- 更快的同步"));
}

void tst_Updater::init()
{
    // The previous test's service is stopped before its files are removed.
    m_server.reset();
    for (const QString &folder : {QDir::tempPath(), KelvoVersionUpdater::updateFolder()}) {
        QDir dir(folder);
        // Folders are removed with their content, while links and other entries are removed
        // themselves and not followed, so a link, fifo or file planted by one test never reaches
        // the next.
        for (const QString &name : dir.entryList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot)) {
            QFileInfo info(dir.filePath(name));
            if (info.isDir() && !info.isSymLink())
                QDir(info.filePath()).removeRecursively();
            else
                QFile::remove(info.filePath());
        }
    }
    QFile::remove(m_marker);
}

// Writes content to made-setup, signs it in place with the client's publisher and returns the
// signed bytes; empty when writing or signing fails.
QByteArray tst_Updater::signedSetup(const QByteArray &content)
{
    const QString made = m_files.filePath(QStringLiteral("made-setup"));
    if (!writeAll(made, content) || !Authenticode::signFile(made, m_kit.signerPem, m_kit.signerKey))
        return {};
    return readAll(made);
}

// The web and download hosts name the same local port; tests that must not fetch anything pass
// port 1.
void tst_Updater::pointClientAt(quint16 webPort)
{
    const QString ini = m_files.filePath(QStringLiteral("kelvoserver.ini"));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(webPort);
    QVERIFY(writeAll(ini, "[config]\nip=127.0.0.1\nweb_host=" + host + "\ndownload_host=" + host + "\n"));
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
}

// Writes the setup the service will give, starts a new service and points the client at its web
// port.
void tst_Updater::serve(const QByteArray &setup, bool withSetup)
{
    const QString setupFile = m_files.filePath(QStringLiteral("served-setup"));
    QVERIFY(writeAll(setupFile, setup));
    m_server = std::make_unique<ServerProcess>();
    QStringList config{QStringLiteral("release_notes_file=") + m_files.filePath(QStringLiteral("notes.txt"))};
    // Without setup_file the service has no setup to give, as the "no setup file on the service"
    // row needs.
    if (withSetup)
        config << QStringLiteral("setup_file=") + setupFile;
    m_server->setConfig(config);
    QVERIFY(m_server->start());
    pointClientAt(m_server->webPort());
}

void tst_Updater::setupPath_data()
{
    QTest::addColumn<qint32>("version");
    QTest::addColumn<QString>("name");
    QTest::newRow("0.1.2.0") << kNewest << QStringLiteral("KelvoSetup(0_1_2_0).exe");
    // 0x01FF8002 has bytes 01 FF 80 02, so the name reads 1_255_128_2; bytes above 127 must count
    // as unsigned.
    QTest::newRow("bytes above 127") << qint32(0x01FF8002) << QStringLiteral("KelvoSetup(1_255_128_2).exe");
}

void tst_Updater::setupPath()
{
    QFETCH(qint32, version);
    QFETCH(QString, name);
    // The setup lies in kelvo/update under the user's generic cache folder, named after the four
    // version parts.
    QCOMPARE(KelvoVersionUpdater::setupPathFor(version),
             QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/kelvo/update/") + name);
}

void tst_Updater::download_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<bool>("withSetup");
    QTest::addColumn<bool>("expected");
    QTest::newRow("signed by the client's publisher") << "signer" << false << true << true;
    QTest::newRow("unsigned") << "" << false << true << false;
    QTest::newRow("signed by another publisher of the same root") << "other" << false << true << false;
    QTest::newRow("altered after signing") << "signer" << true << true << false;
    // Only a setup signed by the client's own publisher and unchanged since signing is accepted; a
    // different publisher under the same root is refused.
    QTest::newRow("no setup file on the service") << "signer" << false << false << false;
}

void tst_Updater::download()
{
    QFETCH(QString, signer);
    QFETCH(bool, tamper);
    QFETCH(bool, withSetup);
    QFETCH(bool, expected);

    const QString made = m_files.filePath(QStringLiteral("made-setup"));
    // A 3 MB padding gives a download with several progress reports.
    QVERIFY(writeAll(made, setupScript(m_marker, 3 * 1024 * 1024)));
    if (signer == QLatin1String("signer"))
        QVERIFY(Authenticode::signFile(made, m_kit.signerPem, m_kit.signerKey));
    else if (signer == QLatin1String("other"))
        QVERIFY(Authenticode::signFile(made, m_kit.otherPem, m_kit.otherKey));
    QByteArray bytes = readAll(made);
    // Any changed byte after signing must make the check fail.
    if (tamper)
        bytes[100] = 'y';
    serve(bytes, withSetup);

    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    QSignalSpy progress(&updater, &KelvoVersionUpdater::KelvoUpdateCurrentState);
    // The result may come later, so the test waits up to 60 s for it.
    updater.download(kNewest);
    QVERIFY(completed.wait(60000));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).toBool(), expected);

    const QString setupPath = KelvoVersionUpdater::setupPathFor(kNewest);
    // setupPath is set whether or not the download was accepted.
    QCOMPARE(updater.setupPath(), setupPath);
    if (expected) {
        QCOMPARE(readAll(setupPath), bytes);
        QVERIFY(!progress.isEmpty());
        // Argument 1 is the bytes done and argument 2 the total; the reports never go down and end
        // with both equal to the file size.
        for (int i = 1; i < progress.count(); ++i)
            QVERIFY(progress.at(i).at(1).toInt() >= progress.at(i - 1).at(1).toInt());
        const QList<QVariant> last = progress.constLast();
        QCOMPARE(last.at(1).toInt(), int(bytes.size()));
        QCOMPARE(last.at(2).toInt(), int(bytes.size()));
    } else {
        QVERIFY2(!QFileInfo::exists(setupPath), "a refused setup program is removed");
    }
}

void tst_Updater::incompleteDownloadFails_data()
{
    QTest::addColumn<bool>("announceSize");
    QTest::newRow("size not announced") << false;
    QTest::newRow("ends before the announced size") << true;
}

void tst_Updater::incompleteDownloadFails()
{
    QFETCH(bool, announceSize);
    const QString made = m_files.filePath(QStringLiteral("made-setup"));
    QVERIFY(writeAll(made, setupScript(m_marker, 64 * 1024)));
    QVERIFY(Authenticode::signFile(made, m_kit.signerPem, m_kit.signerKey));
    const QByteArray body = readAll(made);
    // Connection: close with no Content-Length leaves only the closed connection to end the body.
    QByteArray answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n";
    if (announceSize)
        answer += "Content-Length: " + QByteArray::number(body.size() * 2) + "\r\n";
    answer += "\r\n" + body;
    OddWebServer web(answer);
    pointClientAt(web.port());

    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    updater.download(kNewest);
    QVERIFY(completed.wait(20000));
    QCOMPARE(completed.at(0).at(0).toBool(), false);
    // Both rows must count as a failed download and leave no setup file behind.
    QVERIFY(!QFileInfo::exists(KelvoVersionUpdater::setupPathFor(kNewest)));
}

void tst_Updater::existingFileIsReusedWithoutNetwork_data()
{
    QTest::addColumn<bool>("isSigned");
    QTest::newRow("valid: ready at once") << true;
    QTest::newRow("not valid: removed, failed") << false;
}

void tst_Updater::existingFileIsReusedWithoutNetwork()
{
    QFETCH(bool, isSigned);
    // Nothing listens on the download host: a request would fail.
    pointClientAt(1);
    const QString setupPath = KelvoVersionUpdater::setupPathFor(kNewest);
    QVERIFY(writeAll(setupPath, setupScript(m_marker, 16)));
    if (isSigned)
        QVERIFY(Authenticode::signFile(setupPath, m_kit.signerPem, m_kit.signerKey));

    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    QSignalSpy progress(&updater, &KelvoVersionUpdater::KelvoUpdateCurrentState);
    updater.download(kNewest);
    // No wait: the result is emitted inside download itself, and no progress is reported since
    // nothing is fetched.
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).toBool(), isSigned);
    QCOMPARE(progress.count(), 0);
    QCOMPARE(QFileInfo::exists(setupPath), isSigned);
    // Neither row leaves the temporary download file behind.
    QVERIFY(!QFileInfo::exists(KelvoVersionUpdater::updateFolder() + QStringLiteral("/KelvoSetup.tmp")));
}

void tst_Updater::temporaryFileCannotBeCreated()
{
    pointClientAt(1);
    // A folder under the temporary file's name keeps it from being created.
    QVERIFY(QDir().mkpath(KelvoVersionUpdater::updateFolder() + QStringLiteral("/KelvoSetup.tmp")));
    DiagnosticCapture diagnostics;
    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    updater.download(kNewest);
    // Without a temporary file the updater logs an error and emits no result at all within 200 ms.
    QTest::qWait(200);
    QCOMPARE(completed.count(), 0);
    QVERIFY2(diagnostics.text().contains(QStringLiteral("Create Kelvosetup.tmp error.")), qPrintable(diagnostics.text()));
}

void tst_Updater::updateFolderIsTheUsersOwn()
{
    // updateFolder makes or finds the folder; it is checked with lstat so a link in its place
    // would not pass as a folder.
    const QString folder = KelvoVersionUpdater::updateFolder();
    QVERIFY(!folder.isEmpty());
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    // The folder belongs to the effective user and has exactly mode 0700, with no set-id or sticky
    // bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0700));

    // A folder others may enter, or a link in its place, is not used.
    const QByteArray path = QFile::encodeName(folder);
    QCOMPARE(::chmod(path.constData(), 0755), 0);
    // Once others may enter it, both updateFolder and setupPathFor give empty strings.
    QCOMPARE(KelvoVersionUpdater::updateFolder(), QString());
    QCOMPARE(KelvoVersionUpdater::setupPathFor(kNewest), QString());
    QCOMPARE(::rmdir(path.constData()), 0);
    // The folder is replaced by a link to m_files, which must be refused as well.
    QCOMPARE(::symlink(QFile::encodeName(m_files.path()).constData(), path.constData()), 0);
    QCOMPARE(KelvoVersionUpdater::updateFolder(), QString());
    // A download with no usable folder fails to make its temporary file and writes nothing through
    // the link.
    pointClientAt(1);
    DiagnosticCapture diagnostics;
    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    updater.download(kNewest);
    QTest::qWait(100);
    QCOMPARE(completed.count(), 0);
    QVERIFY(diagnostics.text().contains(QStringLiteral("Create Kelvosetup.tmp error.")));
    QVERIFY(!QFileInfo::exists(m_files.filePath(QStringLiteral("KelvoSetup.tmp"))));
    QCOMPARE(::unlink(path.constData()), 0);
    // With the link gone a usable folder is given again, which the next test's init relies on.
    QVERIFY(!KelvoVersionUpdater::updateFolder().isEmpty());
}

void tst_Updater::plantedInTheSharedTemporaryFolder_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("an older signed setup under the newest version's name") << QStringLiteral("KelvoSetup(0_1_2_0).exe");
    QTest::newRow("a link where the download is written") << QStringLiteral("KelvoSetup.tmp");
}

// Another local user plants in the shared temporary folder what the
// updater would meet there; the update is the service's setup all the same.
void tst_Updater::plantedInTheSharedTemporaryFolder()
{
    QFETCH(QString, planted);
    // Making files as another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        QSKIP("the files are planted by another user; switching users needs root");
    const passwd *other = ::getpwnam("nobody");
    if (!other)
        QSKIP("the account nobody is needed");
    // As /tmp is: every user may write, links and files of others stay.
    QCOMPARE(::chmod(QFile::encodeName(m_temp.path()).constData(), 01777), 0);

    // A differently signed script under the newest version's name, writing "planted" to the marker
    // if it is ever run.
    const QByteArray older = signedSetup("#!/bin/sh\necho planted > '" + m_marker.toUtf8() + "'\n");
    const QByteArray served = signedSetup(setupScript(m_marker, 64 * 1024));
    QVERIFY(!older.isEmpty() && !served.isEmpty());
    const QString victim = m_files.filePath(QStringLiteral("victim"));
    QVERIFY(writeAll(victim, "the user's own file"));
    // The planted entry goes into the shared temporary folder, which is m_temp through TMPDIR.
    const QByteArray target = QFile::encodeName(QDir(QDir::tempPath()).filePath(planted));
    const QByteArray victimPath = QFile::encodeName(victim);
    // The .tmp row plants a link to victim where the download would be written; the other row
    // plants a file.
    const bool link = planted.endsWith(QLatin1String(".tmp"));
    // The lambda runs with nobody's user and group ids; 0 means the entry was made.
    QCOMPARE(OtherUser::run(other->pw_uid, other->pw_gid,
                            [&]() {
                                if (link)
                                    return ::symlink(victimPath.constData(), target.constData()) == 0 ? 0 : 1;
                                // O_EXCL makes creation fail instead of reusing an existing entry.
                                const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                                if (fd < 0)
                                    return 1;
                                const bool written = ::write(fd, older.constData(), size_t(older.size())) == older.size();
                                ::close(fd);
                                return written ? 0 : 1;
                            }),
             0);
    serve(served);

    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    QSignalSpy progress(&updater, &KelvoVersionUpdater::KelvoUpdateCurrentState);
    updater.download(kNewest);
    // The result may already have been emitted inside download, so the test waits only when it
    // hasn't.
    QVERIFY(completed.count() == 1 || completed.wait(60000));
    QCOMPARE(completed.at(0).at(0).toBool(), true);
    // Progress reports prove the setup was fetched and the planted file was not taken up.
    QVERIFY2(!progress.isEmpty(), "the setup came from the service");
    QCOMPARE(readAll(updater.setupPath()), served);
    // The link was not written through: victim keeps its content.
    QCOMPARE(readAll(victim), QByteArray("the user's own file"));
    QVERIFY(updater.runSetup());
    // The setup that runs is the served one, started with /S.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_marker), QByteArray("/S\n"), 20000);
}

void tst_Updater::foundInTheUpdateFolder_data()
{
    QTest::addColumn<QString>("name");   // "setup" or "download"
    QTest::addColumn<QString>("found");
    // Rows for the setup name: a link, a file of another owner, a file writable by all, a fifo.
    for (const char *found : {"link to a signed setup", "signed setup of another owner", "signed setup others may write",
                              "fifo"})
        QTest::newRow(qPrintable(QStringLiteral("setup name: ") + QLatin1String(found))) << "setup" << found;
    // Rows for the temporary download name: a link, a file of another owner, a fifo.
    for (const char *found : {"link to a file", "file of another owner", "fifo"})
        QTest::newRow(qPrintable(QStringLiteral("download name: ") + QLatin1String(found))) << "download" << found;
}

// What the user's own folder may hold that the user did not make (as root
// makes it here): nothing of it is started, followed, emptied or waited on.
void tst_Updater::foundInTheUpdateFolder()
{
    QFETCH(QString, name);
    QFETCH(QString, found);
    // Only root can give a file another owner, so those rows are skipped otherwise.
    if (found.contains(QLatin1String("another owner")) && ::geteuid() != 0)
        QSKIP("a file of another owner is made by root");
    pointClientAt(1);
    const QByteArray setup = signedSetup(setupScript(m_marker, 16));
    QVERIFY(!setup.isEmpty());
    // Either the final setup path or the temporary KelvoSetup.tmp in the update folder.
    const QString path = name == QLatin1String("setup") ? KelvoVersionUpdater::setupPathFor(kNewest)
                                                        : KelvoVersionUpdater::updateFolder() + QStringLiteral("/KelvoSetup.tmp");
    const QByteArray entry = QFile::encodeName(path);
    const QString elsewhere = m_files.filePath(QStringLiteral("elsewhere"));
    // The link target and the plain file hold a valid signed setup under the setup name, or the
    // user's data under the download name.
    const QByteArray original = name == QLatin1String("setup") ? setup : QByteArray("the user's own file");
    if (found.startsWith(QLatin1String("link"))) {
        QVERIFY(writeAll(elsewhere, original));
        QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), entry.constData()), 0);
    } else if (found == QLatin1String("fifo")) {
        // The user's own fifo with mode 0600, so only its type makes it unfit.
        QCOMPARE(::mkfifo(entry.constData(), 0600), 0);
    } else {
        QVERIFY(writeAll(path, original));
        if (found.contains(QLatin1String("another owner"))) {
            const passwd *other = ::getpwnam("nobody");
            QVERIFY(other);
            QCOMPARE(::chown(entry.constData(), other->pw_uid, other->pw_gid), 0);
        } else {
            // The row left: the user's own file, but writable by all with mode 0666.
            QCOMPARE(::chmod(entry.constData(), 0666), 0);
        }
    }

    DiagnosticCapture diagnostics;
    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    updater.download(kNewest);
    if (name == QLatin1String("setup")) {
        // Refused as a file that fails the check: removed, a failed download.
        QCOMPARE(completed.count(), 1);
        QCOMPARE(completed.at(0).at(0).toBool(), false);
        struct stat info;
        // lstat failing shows that the entry itself, link or not, was removed.
        QVERIFY(::lstat(entry.constData(), &info) != 0);
    } else {
        // Under the download name nothing is emitted; the error about the temporary file is logged
        // instead.
        QTest::qWait(100);
        QCOMPARE(completed.count(), 0);
        QVERIFY2(diagnostics.text().contains(QStringLiteral("Create Kelvosetup.tmp error.")), qPrintable(diagnostics.text()));
        // A plain file in the way keeps the content it had.
        if (found != QLatin1String("fifo") && !found.startsWith(QLatin1String("link")))
            QCOMPARE(readAll(path), original);
    }
    // A link's target is left as it was.
    if (found.startsWith(QLatin1String("link")))
        QCOMPARE(readAll(elsewhere), original);
    // After any of these cases runSetup refuses, and nothing writes the marker within 100 ms.
    QVERIFY(!updater.runSetup());
    QTest::qWait(100);
    QVERIFY(!QFileInfo::exists(m_marker));
}

void tst_Updater::changedAfterTheCheckIsNotStarted_data()
{
    QTest::addColumn<QString>("change");
    // Each change comes after download has accepted the file and before runSetup.
    QTest::newRow("content rewritten") << QStringLiteral("rewritten");
    QTest::newRow("replaced by a link to the checked bytes") << QStringLiteral("link");
    // The empty row leaves the file as it was, so runSetup must start it.
    QTest::newRow("unchanged: started") << QString();
}

void tst_Updater::changedAfterTheCheckIsNotStarted()
{
    QFETCH(QString, change);
    pointClientAt(1);
    const QString setupPath = KelvoVersionUpdater::setupPathFor(kNewest);
    const QByteArray setup = signedSetup(setupScript(m_marker, 16));
    // Already in place and signed, so download accepts it without the network.
    QVERIFY(writeAll(setupPath, setup));
    KelvoVersionUpdater updater;
    QSignalSpy completed(&updater, &KelvoVersionUpdater::KelvoUpdatedCompleted);
    updater.download(kNewest);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).toBool(), true);

    const QString swapped = m_files.filePath(QStringLiteral("swapped-ran"));
    if (change == QLatin1String("rewritten")) {
        QVERIFY(writeAll(setupPath, "#!/bin/sh\necho swapped > '" + swapped.toUtf8() + "'\n"));
    } else if (change == QLatin1String("link")) {
        const QString copy = m_files.filePath(QStringLiteral("copy-of-setup"));
        QVERIFY(writeAll(copy, setup));
        // A copy holding exactly the checked bytes, executable by its owner, put behind a link at
        // the setup path: it is refused though its bytes match.
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::remove(setupPath));
        QVERIFY(QFile::link(copy, setupPath));
    }
    const bool started = updater.runSetup();
    // runSetup starts the setup only when nothing changed.
    QCOMPARE(started, change.isEmpty());
    if (started) {
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_marker), QByteArray("/S\n"), 20000);
    } else {
        // Waits 300 ms so that a wrongly started script would have written one of the two marker
        // files by then.
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(m_marker));
        QVERIFY(!QFileInfo::exists(swapped));
    }
}

void tst_Updater::setupThatCannotStartIsAFailure_data()
{
    QTest::addColumn<qint32>("minimal");
    QTest::newRow("optional: nothing shown, the progress view stays") << kOwn;
    QTest::newRow("required: the failure box, then the end") << kNewest;
}

// Signed by the publisher but no program the system can start.
void tst_Updater::setupThatCannotStartIsAFailure()
{
    QFETCH(qint32, minimal);
    // Required when the minimal version is above the client's own, kOwn.
    const bool required = minimal > kOwn;
    pointClientAt(1);
    // Signed by the right publisher, so the check passes, but it is no program and starting it
    // fails.
    QVERIFY(writeAll(KelvoVersionUpdater::setupPathFor(kNewest), signedSetup("not a program\n")));
    // A QPointer becomes null if the dialog deletes itself on close, so the final delete does
    // nothing then.
    QPointer<autoupdateReminderDialog> dialog = new autoupdateReminderDialog;
    dialog->setVersions(minimal, kNewest, kOwn);
    MessageBoxDriver boxes;
    // The failure box, if one appears, is answered with the button named in click.
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    const ModalRun run = runModal(dialog, [&]() {
        QTest::mouseClick(button(dialog, "btnOK"), Qt::LeftButton);
        // An optional update stays on the progress view with the bar at 100 after the failed
        // start; Cancel then closes it.
        if (!required) {
            QTest::qWait(200);
            QVERIFY(dialog->isVisible());
            QCOMPARE(dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 100);
            QTest::mouseClick(button(dialog, "btnCancel"), Qt::LeftButton);
        }
    });
    // Only a required update ends in an exit request.
    QCOMPARE(run.exitRequested, required);
    if (required) {
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("KELVO 更新失败,请稍后重试。"));
    } else {
        // An optional update closed by Cancel returns 1 from exec, and no box was shown.
        QCOMPARE(run.result, 1);
        QCOMPARE(boxes.seen().size(), 0);
    }
    delete dialog;
}

void tst_Updater::notesShowVersionThenUpdateLog()
{
    // An empty setup suffices: this test only reads the release notes.
    serve(QByteArray());
    auto *dialog = new autoupdateReminderDialog;
    auto *notes = dialog->findChild<QTextEdit *>(QStringLiteral("ReleaseNoteEdit"));
    dialog->setVersions(kOwn, kNewest, kOwn);
    // Right after setVersions the notes show the default line under the version.
    QCOMPARE(notes->toPlainText(), QStringLiteral("最新版本: 0.1.2.0\n-更新了一些功能。"));
    // Once the service answers, its notes replace the default line below the version line.
    QTRY_COMPARE_WITH_TIMEOUT(notes->toPlainText(), QStringLiteral("最新版本: 0.1.2.0\n- 新的截图工具\n- 更快的同步"), 20000);
    QVERIFY(notes->isReadOnly());
    QCOMPARE(notes->textInteractionFlags(), Qt::TextSelectableByMouse);
    QCOMPARE(notes->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The dialog deletes itself on close but does not quit the application when closed.
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!dialog->testAttribute(Qt::WA_QuitOnClose));
    delete dialog;

    // A service without the page leaves the default line.
    m_server.reset();
    // Port 1: the notes request fails, and the default line must stay.
    pointClientAt(1);
    autoupdateReminderDialog offline;
    auto *offlineNotes = offline.findChild<QTextEdit *>(QStringLiteral("ReleaseNoteEdit"));
    offline.setVersions(kOwn, kNewest, kOwn);
    QTest::qWait(300);
    QCOMPARE(offlineNotes->toPlainText(), QStringLiteral("最新版本: 0.1.2.0\n-更新了一些功能。"));
}

void tst_Updater::laterAndCancel_data()
{
    QTest::addColumn<qint32>("minimal");
    QTest::addColumn<bool>("cancelDuringDownload");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("exitRequested");
    QTest::newRow("optional, later: go on to the login") << kOwn << false << 1 << false;
    // -2 marks a result that is not compared, since the exit request ends the run.
    QTest::newRow("required, later: the client ends") << kNewest << false << -2 << true;
    QTest::newRow("optional, cancel during the download: go on") << kOwn << true << 1 << false;
}

void tst_Updater::laterAndCancel()
{
    QFETCH(qint32, minimal);
    QFETCH(bool, cancelDuringDownload);
    QFETCH(int, result);
    QFETCH(bool, exitRequested);
    // A stalled download: the service is there but its setup file is big.
    serve(QByteArray(40 * 1024 * 1024, 'z'));
    // Held by a QPointer because rows that don't end the client expect the dialog to delete
    // itself.
    QPointer<autoupdateReminderDialog> dialog = new autoupdateReminderDialog;
    dialog->setVersions(minimal, kNewest, kOwn);
    MessageBoxDriver boxes;
    const ModalRun run = runModal(dialog, [&]() {
        if (cancelDuringDownload) {
            QTest::mouseClick(button(dialog, "btnOK"), Qt::LeftButton);
            // During a download only Cancel and the progress bar are shown.
            QVERIFY(button(dialog, "btnCancel")->isVisible());
            QVERIFY(!button(dialog, "btnOK")->isVisible());
            QVERIFY(!button(dialog, "btnReminderLater")->isVisible());
            QVERIFY(dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"))->isVisible());
            QTest::mouseClick(button(dialog, "btnCancel"), Qt::LeftButton);
        } else {
            QTest::mouseClick(button(dialog, "btnReminderLater"), Qt::LeftButton);
        }
    });
    if (result != -2)
        QCOMPARE(run.result, result);
    QCOMPARE(run.exitRequested, exitRequested);
    QCOMPARE(boxes.seen().size(), 0);
    // When the client goes on, the closed dialog deletes itself.
    if (!exitRequested)
        QTRY_VERIFY(dialog.isNull());
    delete dialog;
}

void tst_Updater::cancelDuringRequiredDownload_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("OK ends the client") << QStringLiteral("确定");
    QTest::newRow("Cancel lets the download go on") << QStringLiteral("取消");
}

void tst_Updater::cancelDuringRequiredDownload()
{
    QFETCH(QString, answer);
    // Only the OK answer ends the client at once.
    const bool ends = answer == QStringLiteral("确定");
    const QString made = m_files.filePath(QStringLiteral("made-setup"));
    QVERIFY(writeAll(made, setupScript(m_marker, 2 * 1024 * 1024)));
    QVERIFY(Authenticode::signFile(made, m_kit.signerPem, m_kit.signerKey));
    serve(readAll(made));

    QPointer<autoupdateReminderDialog> dialog = new autoupdateReminderDialog;
    dialog->setVersions(kNewest, kNewest, kOwn);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(answer));
    // The service stands still while the question is open, so the download
    // cannot end on its own before the answer.
    const pid_t server = pid_t(m_server->process().processId());
    // Stopped before the dialog starts, so the download makes no progress until SIGCONT.
    QCOMPARE(::kill(server, SIGSTOP), 0);
    const ModalRun run = runModal(dialog, [&]() {
        QTest::mouseClick(button(dialog, "btnOK"), Qt::LeftButton);
        QTest::mouseClick(button(dialog, "btnCancel"), Qt::LeftButton);
        // The Cancel answer keeps the dialog open and lets the service go on, so the download can
        // finish.
        if (!ends) {
            QVERIFY(dialog->isVisible());
            ::kill(server, SIGCONT);
        }
    });
    ::kill(server, SIGCONT);
    // Both answers end in an exit request: at once for OK, and after the finished download started
    // its setup for Cancel.
    QVERIFY(run.exitRequested);
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO 自动更新提醒"));
    QCOMPARE(boxes.seen().at(0).text, QStringLiteral("您现在的KELVO版本过低,需要下载新版本才能继续使用。是否取消更新？"));
    QCOMPARE(boxes.seen().at(0).buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
    // The question carries the two buttons with OK as default.
    QCOMPARE(boxes.seen().at(0).defaultButton, QStringLiteral("确定"));
    // Going on means the download finished and its setup program started.
    if (ends)
        QVERIFY(!QFileInfo::exists(m_marker));
    else
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_marker), QByteArray("/S\n"), 20000);
    delete dialog;
}

void tst_Updater::updateNowStartsTheSetupAndEnds()
{
    const QString made = m_files.filePath(QStringLiteral("made-setup"));
    QVERIFY(writeAll(made, setupScript(m_marker, 1024 * 1024)));
    QVERIFY(Authenticode::signFile(made, m_kit.signerPem, m_kit.signerKey));
    serve(readAll(made));
    QPointer<autoupdateReminderDialog> dialog = new autoupdateReminderDialog;
    dialog->setVersions(kOwn, kNewest, kOwn);
    QProgressBar *bar = dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"));
    int barAtEnd = -1;
    // Keeps the bar's last value, since by the end the dialog may be deleted.
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { barAtEnd = v; });
    const ModalRun run = runModal(dialog, [&]() { QTest::mouseClick(button(dialog, "btnOK"), Qt::LeftButton); });
    QVERIFY(run.exitRequested);
    // The bar reached 100 before the setup started and the client ended.
    QCOMPARE(barAtEnd, 100);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_marker), QByteArray("/S\n"), 20000);
    delete dialog;
}

void tst_Updater::failedDownload_data()
{
    QTest::addColumn<qint32>("minimal");
    QTest::newRow("optional: nothing shown, the progress view stays") << kOwn;
    QTest::newRow("required: the failure box, then the end") << kNewest;
}

void tst_Updater::failedDownload()
{
    QFETCH(qint32, minimal);
    const bool required = minimal > kOwn;
    // An unsigned script is served, so the finished download is refused.
    serve(setupScript(m_marker, 4096));
    QPointer<autoupdateReminderDialog> dialog = new autoupdateReminderDialog;
    dialog->setVersions(minimal, kNewest, kOwn);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    const ModalRun run = runModal(dialog, [&]() {
        QTest::mouseClick(button(dialog, "btnOK"), Qt::LeftButton);
        if (!required) {
            // Wait for the refused file to be gone, then leave by Cancel.
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(KelvoVersionUpdater::setupPathFor(kNewest))
                                         && dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"))->value() == 100,
                                     20000);
            QTest::qWait(200);
            QVERIFY(dialog->isVisible());
            QTest::mouseClick(button(dialog, "btnCancel"), Qt::LeftButton);
        }
    }, 50);
    QCOMPARE(run.exitRequested, required);
    if (required) {
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("KELVO 更新失败,请稍后重试。"));
        // The failure box offers only the OK button.
        QCOMPARE(boxes.seen().at(0).buttons, QStringList{QStringLiteral("确定")});
    } else {
        QCOMPARE(run.result, 1);
        QCOMPARE(boxes.seen().size(), 0);
    }
    // The refused setup was never started.
    QVERIFY(!QFileInfo::exists(m_marker));
    delete dialog;
}

void tst_Updater::progressNeverMovesBack()
{
    autoupdateReminderDialog dialog;
    auto *bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    auto *speed = dialog.findChild<QLabel *>(QStringLiteral("lblSpeed"));
    // 30 MB: 31457280 bytes.
    const int total = 30 * 1024 * 1024;
    struct Step { int done; int total; int bar; };
    // Worked values: (total / 2 + 1) * 100 / total is 50.000003, shown as 50; (total - 1) gives
    // 99; a report with total 0 leaves the bar where it is.
    const Step steps[] = {
        {0, 0, 0},                  // size not known yet
        {total / 4, total, 25},
        {total / 10, total, 25},    // a smaller report never moves the bar back
        {total / 2 + 1, total, 50},
        {0, 0, 50},
        {total - 1, total, 99},
        {total, total, 100},
    };
    for (const Step &s : steps) {
        // The first argument is the speed in bytes per second: 204800 is 200 KB/s.
        dialog.onUpdateCurrentState(204800, s.done, s.total);
        QCOMPARE(bar->value(), s.bar);
    }
    // The label shows 204800 B/s as 200.00KB/s and the last step's bytes as 30.00MB of 30.00MB.
    QCOMPARE(speed->text(), QStringLiteral("下载更新中...（下载速度：200.00KB/s，已下载 30.00MB/30.00MB）"));

    // Byte counts past 21 MB would overflow 32-bit arithmetic times 100; a
    // fresh bar, since one at 100 would hide any wrong value.
    autoupdateReminderDialog large;
    large.onUpdateCurrentState(0, 1500000000, 2000000000);
    // 1500000000 * 100 / 2000000000 gives 75 when computed in 64 bits.
    QCOMPARE(large.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 75);
}

void tst_Updater::screenshots()
{
    // An 8 MB setup is served only so that the notes request has a service to answer.
    serve(QByteArray(8 * 1024 * 1024, 'z'));
    autoupdateReminderDialog dialog;
    dialog.setVersions(kOwn, kNewest, kOwn);
    dialog.show();
    // The served notes contain this word, so the first picture shows them rather than the default
    // line.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QTextEdit *>(QStringLiteral("ReleaseNoteEdit"))->toPlainText().contains(
                                 QStringLiteral("截图")),
                             20000);
    DialogScreenshot::save(&dialog, QStringLiteral("autoupdateReminderDialog"));
    // 512000 bytes per second is 500 KB/s, with 3 of 8 MB done.
    dialog.onUpdateCurrentState(512000, 3 * 1024 * 1024, 8 * 1024 * 1024);
    // The download view is set up by hand, showing what a started download shows, without
    // downloading.
    button(&dialog, "btnOK")->hide();
    button(&dialog, "btnReminderLater")->hide();
    button(&dialog, "btnCancel")->show();
    dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->show();
    dialog.findChild<QLabel *>(QStringLiteral("lblSpeed"))->show();
    DialogScreenshot::save(&dialog, QStringLiteral("autoupdateReminderDialog-downloading"));
}

QTEST_MAIN(tst_Updater)
#include "tst_Updater.moc"
