/*
 * Checks the program's compiled resource tree against one list of expected entries. Each entry
 * must resolve through ResourceTree::path, be stored uncompressed and non-empty, and begin with
 * the signature of its file type. The tree must hold no other files, the tray state and animation
 * pictures must differ visibly pair by pair, and the icon file beside the program must match the
 * compiled one byte for byte. treePaths is the single source of expected names, shared by the
 * data-driven entry test and the completeness check.
 */
#include "ResourceTree.h"
#include "ShellFolder.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QResource>
#include <QSet>
#include <QTest>

namespace {

// Every entry of the tree, as the program's parts name them.
QStringList treePaths()
{
    // Fixed names, completed below by the sixteen generated tray_sync frames.
    QStringList icons{"about.png", "control_pause_blue.png", "control_play_blue.png", "drive_cd_empty.png",
                      "exit.png", "help.png", "icon.ico", "icon_48x48.png", "launch_website.png", "lock.png",
                      "login.png", "logo.png", "logo_offline.png", "mac_pointer.png", "offline.png",
                      "open_kelvo.png", "pause_sync.png", "pc_pointer.png", "preferences.png", "recentfilelist.png",
                      "screenshot.png", "share_bg.png", "state_ignored.png", "state_updated.png",
                      "state_updating.png", "syn_refresh00.png", "syn_refresh01.png", "syn_refresh02.png",
                      "syn_refresh03.png", "sync_done.png", "tray_icon.png", "tray_icon_mac.png",
                      "tray_icon_offline_mac.png", "tray_icon_pause_mac.png", "tray_icon_pause_pushed_mac.png",
                      "tray_icon_pushed_mac.png", "update.png", "weiboqq01.png", "weiboqq02.png", "weibosina01.png",
                      "weibosina02.png"};
    // Numbers are not padded, giving tray_sync0_mac.png up to tray_sync15_mac.png.
    for (int i = 0; i < 16; ++i)
        icons << QString("tray_sync%1_mac.png").arg(i);
    QStringList configuration{"1.png", "2.png", "3.png", "4.png", "5.png", "end.png", "tour.png"};
    // Appends mac and win tour pictures in turn, mac_tour01.png, win_tour01.png, up to
    // win_tour05.png.
    for (int i = 1; i <= 5; ++i)
        configuration << QString("mac_tour0%1.png").arg(i) << QString("win_tour0%1.png").arg(i);
    const QStringList preferences{"account.png", "advanced.png", "bandwidth.png", "bg.png", "general.png",
                                  "proxy.png"};

    // Paths are relative, in the form passed to ResourceTree::path and in the form left after
    // treeHoldsNothingElse strips kPrefix.
    QStringList paths;
    for (const QString &name : icons)
        paths << "icons/" + name;
    paths << "sounds/CameraShutter.wav";
    for (const QString &name : configuration)
        paths << "dialogs/configuration/" + name;
    for (const QString &name : preferences)
        paths << "dialogs/preferences/" + name;
    return paths;
}

QImage imageAt(const QString &relative)
{
    // Converting to ARGB32 gives every picture the same pixel layout, so difference compares
    // channels alike whatever format the PNG was stored in.
    return QImage(ResourceTree::path(relative)).convertToFormat(QImage::Format_ARGB32);
}

// The share of pixels that differ clearly between two pictures of one size.
double difference(const QImage &a, const QImage &b)
{
    // A pixel counts when its four channel differences sum past 96; for example, 40 in red plus 60
    // in alpha gives 100 and counts, while 90 in blue alone does not. Only a's dimensions are
    // walked, so b must be at least as large.
    int differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q))
                    + qAbs(qAlpha(p) - qAlpha(q))
                > 96)
                ++differing;
        }
    }
    // For a 32×32 picture, 31 differing pixels give about 0.0303, just over the 0.03 required by
    // trayPicturesTellApart, while 30 give about 0.0293 and fail.
    return double(differing) / (a.width() * a.height());
}

} // namespace

class tst_Resources : public QObject
{
    Q_OBJECT
private slots:
    void entry_data();
    void entry();
    void treeHoldsNothingElse();
    void trayPicturesTellApart();
    void iconFileBesideTheProgram();
};

void tst_Resources::entry_data()
{
    QTest::addColumn<QString>("relative");
    // Each row is named after its path, so a failing row names the missing entry.
    for (const QString &path : treePaths())
        QTest::newRow(qPrintable(path)) << path;
    // The tray builds its animation frames from a pattern.
    for (int frame = 0; frame <= 3; ++frame) {
        // These rows repeat syn_refresh00 to 03 from treePaths under their own names, rebuilt from
        // the pattern the tray uses.
        const QString path = QString("icons/syn_refresh0%1.png").arg(frame);
        QTest::newRow(qPrintable("frame " + QString::number(frame))) << path;
    }
}

void tst_Resources::entry()
{
    QFETCH(QString, relative);
    // QResource and QFile both get the same resolved path, so validity, size and raw content all
    // come from one entry.
    const QString path = ResourceTree::path(relative);
    QResource resource(path);
    QVERIFY2(resource.isValid(), qPrintable(path));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QVERIFY(resource.size() > 0);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Twelve bytes cover the longest check: the WAV test needs bytes 8 to 11.
    const QByteArray head = file.read(12);
    if (relative.endsWith(".png")) {
        // The fixed eight-byte PNG signature; the decode below also catches files with the right
        // header but a broken body.
        QVERIFY(head.startsWith("\x89PNG\r\n\x1a\n"));
        QVERIFY2(!QImage(path).isNull(), "the picture decodes");
    } else if (relative.endsWith(".ico")) {
        // An ICO header starts with two zero reserved bytes and the little-endian type 1.
        QCOMPARE(head.left(4), QByteArray("\0\0\1\0", 4));
    } else {
        // Anything neither PNG nor ICO is taken as WAV, which in treePaths is only the one sound,
        // and it must be RIFF with WAVE at offset 8.
        QVERIFY(head.startsWith("RIFF") && head.mid(8, 4) == "WAVE");
    }
}

void tst_Resources::treeHoldsNothingElse()
{
    QStringList found;
    // Files only, recursing into every subdirectory, so directories themselves never appear in the
    // list.
    QDirIterator it(":/resources", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next().mid(int(qstrlen(ResourceTree::kPrefix)));
    // Both lists are sorted because QDirIterator gives no guaranteed order; the comparison then
    // reports both missing and extra entries.
    found.sort();
    QStringList expected = treePaths();
    expected.sort();
    QCOMPARE(found, expected);
}

void tst_Resources::trayPicturesTellApart()
{
    // The four states and the four frames must read apart at a glance.
    const QStringList names{"icons/tray_icon.png",     "icons/sync_done.png",     "icons/pause_sync.png",
                            "icons/offline.png",       "icons/syn_refresh00.png", "icons/syn_refresh01.png",
                            "icons/syn_refresh02.png", "icons/syn_refresh03.png"};
    QList<QImage> images;
    for (const QString &name : names) {
        images << imageAt(name);
        // Every picture must match the first one's size, because difference reads b at a's
        // coordinates.
        QCOMPARE(images.last().size(), images.first().size());
    }
    // Eight pictures give 28 pairs, and each pair is checked once.
    for (int i = 0; i < images.size(); ++i) {
        for (int j = i + 1; j < images.size(); ++j)
            QVERIFY2(difference(images[i], images[j]) > 0.03, qPrintable(names[i] + " vs " + names[j]));
    }
}

void tst_Resources::iconFileBesideTheProgram()
{
    QFile beside(ShellFolder::iconPath());
    QVERIFY2(beside.open(QIODevice::ReadOnly), qPrintable(ShellFolder::iconPath()));
    QFile compiled(ResourceTree::path("icons/icon.ico"));
    QVERIFY(compiled.open(QIODevice::ReadOnly));
    // Whole contents are compared, so the icon shipped beside the program and the compiled one
    // cannot drift apart.
    QCOMPARE(beside.readAll(), compiled.readAll());
}

QTEST_GUILESS_MAIN(tst_Resources)
#include "tst_Resources.moc"
