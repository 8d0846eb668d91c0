/*
 * Tests commonDialog's message boxes, folder chooser, shared-folder creation and size formatting.
 * Every dialog call blocks in its own modal loop, so each test sets up what will answer it first.
 * Message boxes are answered through MessageBoxDriver: each test hands then() one action per box
 * it expects, in order, and afterwards reads seen() for each box's title, text, icon, captions,
 * default and parent. The folder chooser is reached through onNextFileDialog, which polls inside
 * that modal loop. Most slots are data-driven, with each _data table feeding its test through
 * QFETCH.
 */
#include "MessageBoxDriver.h"
#include "commonDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using Driver = MessageBoxDriver;
// Registers these types so that QTest data columns and QFETCH can carry them.
Q_DECLARE_METATYPE(QMessageBox::StandardButtons)
Q_DECLARE_METATYPE(Driver::Action)

namespace {

// The exact text of the question asked when something already stands at the path;
// createSharedFolder compares the texts it saw against this and kFailure character for character.
const QString kQuestion = QStringLiteral(
    "此位置下已经有一个叫做 KELVO 的文件夹，您确定要使用它来作为该帐户的文件夹吗？");
const QString kFailure = QStringLiteral("在你选择的位置建立共享文件夹失败,请重新选择。");

// Waits for the folder chooser the call under test opens and hands it to
// the action; the chooser is the toolkit's own widget, not a native one.
void onNextFileDialog(std::function<void(QFileDialog *)> action)
{
    // The timer is on the heap because it must outlive this function. The call under test starts
    // right after it and blocks, and the timer fires inside that call's modal loop.
    auto *timer = new QTimer;
    timer->setInterval(10);
    // The count lives on the heap so that every copy of the lambda shares it across timeouts.
    auto *tries = new int(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, action]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // 500 tries of 10 ms each give up after about 5 seconds. In that case the action is never
        // called, and the timer and the count still free themselves.
        if (!dialog && ++*tries < 500)
            return;
        timer->stop();
        timer->deleteLater();
        delete tries;
        if (dialog)
            action(dialog);
    });
    timer->start();
}

} // namespace

class tst_CommonDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void messageBox_data();
    void messageBox();
    void messageBoxWithoutButtons();
    void chooseFolder_data();
    void chooseFolder();
    void chooseFolderCancelled();
    void chooserStartFolder_data();
    void chooserStartFolder();
    void chooserReadsNoEntry_data();
    void chooserReadsNoEntry();
    void createSharedFolder_data();
    void createSharedFolder();
    void formatSize_data();
    void formatSize();
};

void tst_CommonDialog::initTestCase()
{
    // Without this attribute the platform could show a native chooser, which activeModalWidget
    // would not return as a QFileDialog for onNextFileDialog to drive.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
}

void tst_CommonDialog::messageBox_data()
{
    using B = QMessageBox;
    QTest::addColumn<QMessageBox::StandardButtons>("buttons");
    QTest::addColumn<QMessageBox::StandardButtons>("defaultButton");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QString>("defaultCaption");
    QTest::addColumn<Driver::Action>("action");
    // The answer is an int because showMessageBox returns the clicked StandardButton as an int.
    QTest::addColumn<int>("answer");

    const QStringList ok{"确定"}, okCancel{"确定", "取消"}, yesNo{"是", "否"};
    const B::StandardButtons none = B::NoButton;

    // An empty default caption means the row does not check the default button at all.
    QTest::newRow("Ok: click") << B::StandardButtons(B::Ok) << none << ok << "" << Driver::click("确定") << int(B::Ok);
    // With a single button, Escape and closing the window count as that button. With two buttons,
    // the "ignored" rows expect both to leave the box open until a button is clicked.
    QTest::newRow("Ok: Escape counts as the button") << B::StandardButtons(B::Ok) << none << ok << "" << Driver::press(Qt::Key_Escape) << int(B::Ok);
    QTest::newRow("Ok: close counts as the button") << B::StandardButtons(B::Ok) << none << ok << "" << Driver::closeWindow() << int(B::Ok);
    QTest::newRow("Ok|Cancel: first") << (B::Ok | B::Cancel) << none << okCancel << "" << Driver::click("确定") << int(B::Ok);
    QTest::newRow("Ok|Cancel: second") << (B::Ok | B::Cancel) << none << okCancel << "" << Driver::click("取消") << int(B::Cancel);
    QTest::newRow("Ok|Cancel: Enter takes default Cancel") << (B::Ok | B::Cancel) << B::StandardButtons(B::Cancel) << okCancel << "取消" << Driver::press(Qt::Key_Return) << int(B::Cancel);
    QTest::newRow("Ok|Cancel: Escape ignored") << (B::Ok | B::Cancel) << B::StandardButtons(B::Ok) << okCancel << "确定" << Driver::pressIgnoredThenClick(Qt::Key_Escape, "取消") << int(B::Cancel);
    QTest::newRow("Yes|No: first") << (B::Yes | B::No) << B::StandardButtons(B::Yes) << yesNo << "是" << Driver::click("是") << int(B::Yes);
    QTest::newRow("Yes|No: second") << (B::Yes | B::No) << B::StandardButtons(B::Yes) << yesNo << "是" << Driver::click("否") << int(B::No);
    QTest::newRow("Yes|No: Enter takes default Yes") << (B::Yes | B::No) << B::StandardButtons(B::Yes) << yesNo << "是" << Driver::press(Qt::Key_Enter) << int(B::Yes);
    QTest::newRow("Yes|No: default No") << (B::Yes | B::No) << B::StandardButtons(B::No) << yesNo << "否" << Driver::press(Qt::Key_Return) << int(B::No);
    QTest::newRow("Yes|No: Escape ignored") << (B::Yes | B::No) << none << yesNo << "" << Driver::pressIgnoredThenClick(Qt::Key_Escape, "否") << int(B::No);
    QTest::newRow("Yes|No: close ignored") << (B::Yes | B::No) << none << yesNo << "" << Driver::closeIgnoredThenClick("是") << int(B::Yes);
    // Captions follow the button's position, not its flag. Cancel beside Yes reads 否, and No
    // beside Ok reads 取消, yet the answer is still the flag of the button clicked.
    QTest::newRow("Yes|Cancel: second") << (B::Yes | B::Cancel) << none << yesNo << "" << Driver::click("否") << int(B::Cancel);
    QTest::newRow("Yes|Cancel: first") << (B::Yes | B::Cancel) << none << yesNo << "" << Driver::click("是") << int(B::Yes);
    QTest::newRow("Ok|No: second") << (B::Ok | B::No) << none << okCancel << "" << Driver::click("取消") << int(B::No);
    QTest::newRow("Ok|No: first") << (B::Ok | B::No) << none << okCancel << "" << Driver::click("确定") << int(B::Ok);
    QTest::newRow("Yes alone: Escape gives Yes") << B::StandardButtons(B::Yes) << none << QStringList{"是"} << "" << Driver::press(Qt::Key_Escape) << int(B::Yes);
    QTest::newRow("No alone: close gives No") << B::StandardButtons(B::No) << none << QStringList{"取消"} << "" << Driver::closeWindow() << int(B::No);
    // Save and Discard get no button of their own, so only 确定 shows, and the Save default is left
    // unchecked.
    QTest::newRow("other flags ignored") << (B::Ok | B::Save | B::Discard) << B::StandardButtons(B::Save) << ok << "" << Driver::click("确定") << int(B::Ok);
}

void tst_CommonDialog::messageBox()
{
    QFETCH(QMessageBox::StandardButtons, buttons);
    QFETCH(QMessageBox::StandardButtons, defaultButton);
    QFETCH(QStringList, captions);
    QFETCH(QString, defaultCaption);
    QFETCH(Driver::Action, action);
    QFETCH(int, answer);

    QWidget parent;
    parent.show();
    Driver driver;
    // The action must be in place before showMessageBox, because that call returns only once the
    // box has closed.
    driver.then(action);
    const int result = commonDialog::showMessageBox(&parent, "标题", "正文", QMessageBox::Warning,
                                                    buttons, defaultButton);
    QCOMPARE(result, answer);
    QCOMPARE(driver.seen().size(), 1);
    const Driver::Seen &seen = driver.seen().first();
    QCOMPARE(seen.title, QString("标题"));
    QCOMPARE(seen.text, QString("正文"));
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.buttons, captions);
    if (!defaultCaption.isEmpty())
        QCOMPARE(seen.defaultButton, defaultCaption);
    QVERIFY(!seen.quitOnClose);
    QCOMPARE(seen.parent, &parent);
}

void tst_CommonDialog::messageBoxWithoutButtons()
{
    // The toolkit's own OK button appears, and its answer is Ok.
    Driver driver;
    // A box with no buttons is ended with -1. The comparison then fails instead of the test
    // waiting forever on a box nobody can click.
    driver.then([](QMessageBox *box) {
        if (box->buttons().isEmpty())
            box->done(-1);
        else
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    });
    QCOMPARE(commonDialog::showMessageBox(nullptr, "t", "x", QMessageBox::NoIcon, QMessageBox::NoButton),
             int(QMessageBox::Ok));
    QCOMPARE(driver.seen().size(), 1);
    QCOMPARE(driver.seen().first().buttons.size(), 1);
}

void tst_CommonDialog::chooseFolder_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");
    // "KELVO" is appended unless the chosen path already ends in those letters, in any case.
    // "Data" becomes "Data/KELVO". "Data/kelvo" and "MyKELVO" stay as they are, since only the
    // ending letters are compared, not a whole folder name.
    QTest::newRow("appended") << "Data" << "Data/KELVO";
    QTest::newRow("other case kept") << "Data/kelvo" << "Data/kelvo";
    QTest::newRow("ending letters count") << "MyKELVO" << "MyKELVO";
    QTest::newRow("mixed case kept") << "Data/KelVo" << "Data/KelVo";
}

void tst_CommonDialog::chooseFolder()
{
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(chosen));
    const QString start = root.path();

    commonDialog dialog;
    bool seen = false;
    QWidget *parent = nullptr;
    QString startShown;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    bool dirsOnly = false, keepLinks = false;
    onNextFileDialog([&](QFileDialog *chooser) {
        seen = true;
        parent = chooser->parentWidget();
        mode = chooser->fileMode();
        dirsOnly = chooser->testOption(QFileDialog::ShowDirsOnly);
        keepLinks = chooser->testOption(QFileDialog::DontResolveSymlinks);
        // Both sides are canonical so that a symbolic link in the temporary folder's path cannot
        // make equal folders differ.
        startShown = chooser->directory().canonicalPath();
        // Typed as a whole path, which the chooser takes whatever folder
        // its view has got to loading.
        if (auto *name = chooser->findChild<QLineEdit *>("fileNameEdit"))
            name->setText(start + "/" + chosen);
        // accept is called through QDialog; the virtual call still reaches the chooser's own
        // handling of the typed name.
        static_cast<QDialog *>(chooser)->accept();
    });
    const QString result = dialog.chooseFolder(start);
    QVERIFY(seen);
    QCOMPARE(parent, &dialog);
    QCOMPARE(mode, QFileDialog::Directory);
    QVERIFY(dirsOnly);
    QVERIFY(keepLinks);
    QCOMPARE(startShown, QDir(start).canonicalPath());
    // The result comes back with the platform's native separators.
    QCOMPARE(result, QDir::toNativeSeparators(start + "/" + expected));
}

void tst_CommonDialog::chooseFolderCancelled()
{
    commonDialog dialog;
    onNextFileDialog([](QFileDialog *chooser) { chooser->reject(); });
    QCOMPARE(dialog.chooseFolder(QDir::homePath()), QString());
}

void tst_CommonDialog::chooserStartFolder_data()
{
    // Relative to a fresh folder; "~" is the home folder.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("shown");
    QTest::newRow("existing folder") << "given" << "given";
    // A start folder that does not exist yet shows its nearest parent. When none of it exists, the
    // home folder is shown rather than the last folder visited.
    QTest::newRow("folder still to be made") << "given/KELVO" << "given";
    QTest::newRow("nothing of it there") << "gone/deeper/KELVO" << "~";
    QTest::newRow("none given") << QString() << "~";
}

void tst_CommonDialog::chooserStartFolder()
{
    QFETCH(QString, start);
    QFETCH(QString, shown);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath("given"));
    QVERIFY(QDir(root.path()).mkpath("visited"));
    commonDialog dialog;
    // A folder chosen before, which the toolkit remembers.
    onNextFileDialog([&](QFileDialog *chooser) {
        chooser->setDirectory(root.path() + "/visited");
        if (auto *name = chooser->findChild<QLineEdit *>("fileNameEdit"))
            name->setText(root.path() + "/visited");
        static_cast<QDialog *>(chooser)->accept();
    });
    // This first round visits "visited", so any fallback to the remembered folder would show it
    // and fail the rows that expect "~".
    QVERIFY(!dialog.chooseFolder(root.path() + "/visited").isEmpty());

    QString startShown;
    onNextFileDialog([&](QFileDialog *chooser) {
        startShown = chooser->directory().canonicalPath();
        chooser->reject();
    });
    // Every second chooser is rejected, so each row also checks that cancelling returns an empty
    // string.
    QCOMPARE(dialog.chooseFolder(start.isEmpty() ? QString() : QDir::toNativeSeparators(root.path() + "/" + start)),
             QString());
    QCOMPARE(startShown, shown == "~" ? QDir(QDir::homePath()).canonicalPath()
                                      : QDir(root.path() + "/" + shown).canonicalPath());
}

void tst_CommonDialog::chooserReadsNoEntry_data()
{
    QTest::addColumn<bool>("fifo");
    // Its type could only be told from its bytes; a special file's read may wait for good.
    QTest::newRow("file whose name tells nothing") << false;
    QTest::newRow("FIFO") << true;
}

void tst_CommonDialog::chooserReadsNoEntry()
{
    QFETCH(bool, fifo);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + "/shown";
    QVERIFY(QDir().mkpath(folder + "/sub"));
    const QString entry = folder + "/queue";
    // A FIFO that is opened for reading can block until a writer appears. The plain file has no
    // suffix and could only be typed by reading it.
    if (fifo) {
        QCOMPARE(::mkfifo(QFile::encodeName(entry).constData(), 0600), 0);
    } else {
        QFile file(entry);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain words, nothing that names a type\n");
    }
    // Every opening of an entry of the folder is seen.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // The guard closes the descriptor on every way out, including a failed QVERIFY returning
    // early.
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS) >= 0);

    commonDialog dialog;
    bool listed = false;
    onNextFileDialog([&](QFileDialog *chooser) {
        auto *model = chooser->findChild<QFileSystemModel *>();
        // The poll timer is parented to the chooser so it goes away with it. The stopwatch is on
        // the heap and is deleted once polling ends.
        auto *poll = new QTimer(chooser);
        auto *waited = new QElapsedTimer;
        waited->start();
        QObject::connect(poll, &QTimer::timeout, chooser, [&listed, chooser, model, folder, poll, waited] {
            // The folder's entries come to the view together, once all of them are known.
            if (model && model->rowCount(model->index(folder)) > 0)
                listed = true;
            // Polling ends once the entries are listed, or after 5 seconds. The chooser is then
            // rejected 200 ms later, leaving the view time for any reading it does of the listed
            // entries.
            if (listed || waited->elapsed() > 5000) {
                poll->stop();
                delete waited;
                QTimer::singleShot(200, chooser, &QDialog::reject);
            }
        });
        poll->start(20);
    });
    QElapsedTimer took;
    took.start();
    QCOMPARE(dialog.chooseFolder(folder), QString());
    // Finishing well within 10 seconds shows that the chooser never blocked on the FIFO.
    QVERIFY(took.elapsed() < 10000);
    QVERIFY(listed);

    QStringList opened;
    char buffer[4096];
    // Each inotify_event is followed by len bytes of name, so the next event starts
    // sizeof(inotify_event) + len bytes on. Events about the watched folder itself have len 0 and
    // name no entry.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->len > 0)
                opened << QFile::decodeName(event->name);
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    // The entry may be listed, but it must never be opened or read.
    QVERIFY2(!opened.contains("queue"), qPrintable(opened.join(',')));
}

void tst_CommonDialog::createSharedFolder_data()
{
    // "file below" puts a plain file at KELVO and asks for a folder inside it.
    QTest::addColumn<QString>("setup"); // "", "folder", "file" or "file below"
    QTest::addColumn<QString>("answer"); // caption clicked in the question
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("texts"); // of the boxes shown, in order

    // When nothing is there, the folder is made without any box. An existing folder or file first
    // asks kQuestion. A file only reaches kFailure after Yes, while a path below a file fails
    // without asking.
    QTest::newRow("missing: created with its parents") << "" << "" << true << QStringList();
    QTest::newRow("folder there, Yes: used") << "folder" << "是" << true << QStringList{kQuestion};
    QTest::newRow("folder there, No: refused") << "folder" << "否" << false << QStringList{kQuestion};
    QTest::newRow("file there, Yes: fails") << "file" << "是" << false << QStringList{kQuestion, kFailure};
    QTest::newRow("file there, No: refused") << "file" << "否" << false << QStringList{kQuestion};
    QTest::newRow("below a file: fails at once") << "file below" << "" << false << QStringList{kFailure};
}

void tst_CommonDialog::createSharedFolder()
{
    QFETCH(QString, setup);
    QFETCH(QString, answer);
    QFETCH(bool, result);
    QFETCH(QStringList, texts);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The path is two levels below the temporary folder so the "missing" row also checks that
    // parents are created.
    QString path = root.path() + "/a/b/KELVO";
    if (setup == "folder") {
        QVERIFY(QDir().mkpath(path));
        QFile marker(path + "/kept.txt");
        QVERIFY(marker.open(QIODevice::WriteOnly));
    } else if (setup == "file" || setup == "file below") {
        QVERIFY(QDir().mkpath(root.path() + "/a/b"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (setup == "file below")
            path += "/inner";
    }

    commonDialog dialog;
    Driver driver;
    if (!answer.isEmpty())
        driver.then(Driver::click(answer));
    // This 确定 click answers the failure box in the rows that show one.
    driver.then(Driver::click("确定"));

    QCOMPARE(dialog.createSharedFolder(path), result);

    QStringList shown;
    for (const Driver::Seen &seen : driver.seen()) {
        shown << seen.text;
        QCOMPARE(seen.title, QString("Kelvo"));
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.parent, &dialog);
    }
    QCOMPARE(shown, texts);
    if (!texts.isEmpty() && texts.first() == kQuestion) {
        QCOMPARE(driver.seen().first().buttons, (QStringList{"是", "否"}));
        QCOMPARE(driver.seen().first().defaultButton, QString("是"));
    }
    if (!texts.isEmpty() && texts.last() == kFailure) {
        QCOMPARE(driver.seen().last().buttons, QStringList{"确定"});
        QCOMPARE(driver.seen().last().defaultButton, QString());
    }
    // The path is a folder afterwards exactly when the call succeeded or a folder stood there
    // already. A refused file stays a file.
    QCOMPARE(QFileInfo(path).isDir(), result || setup == "folder");
    if (setup == "folder")
        QVERIFY(QFile::exists(path + "/kept.txt"));
}

void tst_CommonDialog::formatSize_data()
{
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");
    // Sizes stay in bytes while under 1024 and are then divided by 1024 per unit up to TB. Units
    // above bytes print two decimals, and bytes print as a rounded whole number.
    QTest::newRow("zero") << 0.0 << "0B";
    QTest::newRow("bytes") << 512.0 << "512B";
    // 1023.6 is below 1024, so it stays in bytes and rounds to "1024B".
    QTest::newRow("rounded bytes below a unit") << 1023.6 << "1024B";
    QTest::newRow("one unit") << 1024.0 << "1.00KB";
    QTest::newRow("fraction") << 1536.0 << "1.50KB";
    // 1048575 / 1024 is about 1023.999, still under 1024. The unit is chosen first and the
    // rounding happens afterwards, giving "1024.00KB".
    QTest::newRow("rounded below the next unit") << 1048575.0 << "1024.00KB";
    QTest::newRow("megabyte") << 1048576.0 << "1.00MB";
    QTest::newRow("gigabytes") << 5.25 * 1024 * 1024 * 1024 << "5.25GB";
    QTest::newRow("terabyte") << 1024.0 * 1024 * 1024 * 1024 << "1.00TB";
    // TB is the largest unit, so 1024 TB prints as "1024.00TB" rather than moving up a unit.
    QTest::newRow("stays in terabytes") << 1024.0 * 1024 * 1024 * 1024 * 1024 << "1024.00TB";
}

void tst_CommonDialog::formatSize()
{
    QFETCH(double, bytes);
    QFETCH(QString, text);
    QCOMPARE(commonDialog::formatSize(bytes), text);
}

QTEST_MAIN(tst_CommonDialog)
#include "tst_CommonDialog.moc"
