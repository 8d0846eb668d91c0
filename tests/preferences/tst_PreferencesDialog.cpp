/*
 * Drives the preferences dialog through its widgets as a user would, then checks what it stores
 * through Preferences, which signals it emits and which message boxes and folder choosers it
 * raises. init writes a known set of preferences before every test, open creates and shows a fresh
 * dialog held in m_dialog, and cleanup deletes it if the test did not close it. Message boxes and
 * folder choosers are answered by MessageBoxDriver and FolderChooserDriver from queued answers.
 * The program path is set to a script that leaves a marker file when run, so autostart and restart
 * can be checked; widgets are found by object name.
 */
#include "DataProtection.h"
#include "DialogScreenshot.h"
#include "FolderChooserDriver.h"
#include "MessageBoxDriver.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "QShortcutKeyEdit.h"
#include "Registry.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Looks a widget up by object name among all descendants; a missing one is logged and null is
// returned.
template <typename T>
T *child(QWidget *w, const char *name)
{
    T *found = w->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no widget %s", name);
    return found;
}

// Brings the tab that holds the widget to the front, as a user would
// before touching it.
template <typename T>
T *onItsTab(QWidget *w, const char *name)
{
    // general_2 is the tab widget; selecting the right tab makes the widget visible, which click
    // requires.
    T *widget = child<T>(w, name);
    auto *tabs = child<QTabWidget>(w, "general_2");
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->widget(i)->isAncestorOf(widget))
            tabs->setCurrentIndex(i);
    }
    return widget;
}

void click(QWidget *w, const char *name)
{
    QAbstractButton *button = onItsTab<QAbstractButton>(w, name);
    QVERIFY2(button->isVisible() && button->isEnabled(), name);
    // A point near the left edge lies on the indicator of a check or radio button, so the click
    // toggles it whatever the widget's width.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}

void pressOk(QWidget *w)
{
    QTest::mouseClick(child<QDialogButtonBox>(w, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

void pressCancel(QWidget *w)
{
    QTest::mouseClick(child<QDialogButtonBox>(w, "buttonBox")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

void type(QWidget *w, const char *name, const QString &text)
{
    // Text is typed key by key after clearing, so the field's validator acts on it as it would for
    // a user.
    auto *field = onItsTab<QLineEdit>(w, name);
    field->clear();
    QTest::keyClicks(field, text);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // True only when the file opens and every byte is written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class tst_PreferencesDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void loadsEverySetting();
    void speedFieldsAreHeld_data();
    void speedFieldsAreHeld();
    void portFieldIsHeld_data();
    void portFieldIsHeld();
    void bandwidthOnOk_data();
    void bandwidthOnOk();
    void uploadRadioStoresAtOnceAndSurvivesCancel();
    void proxyModeStoresAtOnce();
    void proxyBoxOnlyOnWindowClose_data();
    void proxyBoxOnlyOnWindowClose();
    void proxyPasswordThatCannotBeSealedIsReported();
    void proxyOnly();
    void generalSettingsOnOkOnly_data();
    void generalSettingsOnOkOnly();
    void autostartValue();
    void folderChoice_data();
    void folderChoice();
    void okWithForbiddenLocationStaysOpen();
    void folderMove();
    void screenshots();
    void unlinkNoChangesNothing();
    // Last: a reset database stays closed for the rest of the process.
    void unlink();

private:
    // proxyOnly opens the dialog in its proxy-only form.
    PreferencesDialog *open(bool proxyOnly = false);

    QTemporaryDir m_dir;
    // A QPointer, so it turns null once the dialog deletes itself on close; tests wait for that
    // with QTRY_VERIFY.
    QPointer<PreferencesDialog> m_dialog;
    // Script given to the dialog as the program path; running it writes m_marker.
    QString m_program;
    QString m_marker;
};

void tst_PreferencesDialog::initTestCase()
{
    // The name holds a blank, so a path split at blanks would not find it.
    m_program = m_dir.filePath(QStringLiteral("Kelvo Client"));
    m_marker = m_dir.filePath(QStringLiteral("started"));
    QVERIFY(writeFile(m_program, "#!/bin/sh\necho started > '" + m_marker.toUtf8() + "'\n"));
    QFile::setPermissions(m_program, QFile::permissions(m_program) | QFile::ExeOwner);
    // Every test after this sees the script as the program that autostart names and that unlink
    // restarts.
    PreferencesDialog::setProgramPathForTesting(m_program);
}

void tst_PreferencesDialog::init()
{
    // Each test starts from these values: download limited to 100, the upload type set to 1 and
    // back to 0 so speed 50 is stored while no upload limit is chosen, manual proxy (2) of type 0
    // with credentials, and the shared folder under m_dir.
    Preferences p;
    QVERIFY(p.setDisplayPrompt(true));
    QVERIFY(p.setStartLocalSync(false));
    p.setEnableScreenShortcut(true);
    p.setScreenShortcutHotkey(QStringLiteral("Ctrl+Alt+A"));
    QVERIFY(p.setUserName(QStringLiteral("alice")));
    QVERIFY(p.setDownloadLimit(true, 100));
    QVERIFY(p.setUploadLimit(1, 50));
    QVERIFY(p.setUploadLimit(0, 50));
    QVERIFY(p.setProxySetting(2));
    QVERIFY(p.setProxyType(0));
    QVERIFY(p.setProxyServer(QStringLiteral("127.0.0.1"), QStringLiteral("1080")));
    QVERIFY(p.setProxyAuth(true, QStringLiteral("proxyuser"), QStringLiteral("proxypass")));
    const QString location = QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("home/KELVO")));
    QVERIFY(QDir().mkpath(location));
    QVERIFY(p.setSharedFolderLocation(location));
    // Autostart off, so tests that need it on set it themselves.
    PreferencesDialog::setAutostart(false);
}

void tst_PreferencesDialog::cleanup()
{
    // Deletes a dialog still open; once the dialog has deleted itself the QPointer is null and
    // this does nothing.
    delete m_dialog;
}

PreferencesDialog *tst_PreferencesDialog::open(bool proxyOnly)
{
    m_dialog = new PreferencesDialog(nullptr, proxyOnly);
    m_dialog->show();
    // Waits until the window is exposed so mouse clicks reach it.
    if (!QTest::qWaitForWindowExposed(m_dialog))
        qWarning("preferences not shown");
    return m_dialog;
}

void tst_PreferencesDialog::loadsEverySetting()
{
    // Turned on before opening so the check box shows it.
    PreferencesDialog::setAutostart(true);
    PreferencesDialog *d = open();
    QCOMPARE(d->windowTitle(), QStringLiteral("设置"));
    QCOMPARE(d->size(), QSize(390, 406));
    QVERIFY(d->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!d->testAttribute(Qt::WA_QuitOnClose));
    QCOMPARE(child<QTabWidget>(d, "general_2")->currentIndex(), 0);
    QCOMPARE(child<QTabWidget>(d, "general_2")->count(), 5);
    QVERIFY(child<QCheckBox>(d, "displayPrompt")->isChecked());
    QVERIFY(child<QCheckBox>(d, "autoStartKelvo")->isChecked());
    QVERIFY(!child<QCheckBox>(d, "startLocalSync")->isChecked());
    QVERIFY(child<QCheckBox>(d, "enableScreenShortcut")->isChecked());
    QVERIFY(child<QShortcutKeyEdit>(d, "screenShortcutEdit")->isEnabled());
    QCOMPARE(child<QShortcutKeyEdit>(d, "screenShortcutEdit")->keySequence(), QStringLiteral("Ctrl+Alt+A"));
    QCOMPARE(child<QLabel>(d, "Account_Name")->text(), QStringLiteral("alice"));
    QVERIFY(child<QLabel>(d, "computerName")->text().startsWith(QStringLiteral("这台电脑（")));
    QVERIFY(child<QLabel>(d, "computerName")->text().endsWith(QStringLiteral("）已经绑定了如下 KELVO 帐户：")));
    QCOMPARE(child<QLabel>(d, "Version")->text(), QStringLiteral("版本  0.1.1.0"));
    QVERIFY(child<QRadioButton>(d, "downloadLimit")->isChecked());
    QCOMPARE(child<QLineEdit>(d, "downloadLimitSpeed")->text(), QStringLiteral("100"));
    QVERIFY(child<QLineEdit>(d, "downloadLimitSpeed")->isEnabled());
    // The stored upload speed 50 still shows, but its field is disabled because no upload limit is
    // chosen.
    QVERIFY(child<QRadioButton>(d, "noUploadLimit")->isChecked());
    QCOMPARE(child<QLineEdit>(d, "uploadLimitSpeed")->text(), QStringLiteral("50"));
    QVERIFY(!child<QLineEdit>(d, "uploadLimitSpeed")->isEnabled());
    QVERIFY(child<QRadioButton>(d, "proxySettingManual")->isChecked());
    // Proxy type 0 shows as SOCKS5.
    QCOMPARE(child<QComboBox>(d, "proxyTypeBox")->currentText(), QStringLiteral("SOCKS5"));
    QCOMPARE(child<QLineEdit>(d, "proxyServer")->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(child<QLineEdit>(d, "proxyPort")->text(), QStringLiteral("1080"));
    QVERIFY(child<QCheckBox>(d, "proxyEnableAuth")->isChecked());
    QCOMPARE(child<QLineEdit>(d, "proxyUsername")->text(), QStringLiteral("proxyuser"));
    QCOMPARE(child<QLineEdit>(d, "proxyPassword")->text(), QStringLiteral("proxypass"));
    QCOMPARE(child<QLineEdit>(d, "proxyPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QLineEdit>(d, "LocationEdit")->text(), Preferences().getSharedFolderLocation());
    // The location field is disabled; tests change it through setText or the browse button.
    QVERIFY(!child<QLineEdit>(d, "LocationEdit")->isEnabled());
}

void tst_PreferencesDialog::speedFieldsAreHeld_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // Speeds are held to 1..4096 as they are typed: 5000 becomes 4096, 0 and a letter become 1,
    // and an emptied field stays empty.
    QTest::newRow("above 4096") << "5000" << "4096";
    QTest::newRow("zero") << "0" << "1";
    QTest::newRow("a letter") << "k" << "1";
    QTest::newRow("in range") << "4096" << "4096";
    QTest::newRow("cleared stays empty") << "" << "";
}

void tst_PreferencesDialog::speedFieldsAreHeld()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    PreferencesDialog *d = open();
    // The upload field is disabled under the loaded no-limit choice, so the limit is switched on
    // first.
    click(d, "uploadLimit");
    for (const char *name : {"downloadLimitSpeed", "uploadLimitSpeed"}) {
        type(d, name, typed);
        QCOMPARE(child<QLineEdit>(d, name)->text(), shown);
    }
}

void tst_PreferencesDialog::portFieldIsHeld_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // Ports are held to 1..65535.
    QTest::newRow("70000") << "70000" << "65535";
    QTest::newRow("65536") << "65536" << "65535";
    QTest::newRow("65535 stays") << "65535" << "65535";
    QTest::newRow("zero") << "0" << "1";
    QTest::newRow("a letter") << "x" << "1";
    QTest::newRow("cleared stays empty") << "" << "";
}

void tst_PreferencesDialog::portFieldIsHeld()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    PreferencesDialog *d = open();
    auto *port = child<QLineEdit>(d, "proxyPort");
    // setText instead of typing: the hold applies to text set in code too.
    port->setText(typed);
    QCOMPARE(port->text(), shown);
}

void tst_PreferencesDialog::bandwidthOnOk_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint32>("upload");
    QTest::addColumn<qint32>("download");
    QTest::addColumn<bool>("downloadLimited");
    QTest::addColumn<QString>("downloadSpeed");
    // Speeds are announced in bytes, the field value times 1024: 100 gives 102400, 250 gives
    // 256000; an unlimited direction is -1, so upload is -1 in every row.
    QTest::newRow("no changes: the loaded limit is announced") << "" << -1 << 102400 << true << "100";
    QTest::newRow("download limit off") << "off" << -1 << -1 << false << "100";
    // An emptied field is stored as 1 and announced as 1024.
    QTest::newRow("emptied field counts as 1") << "empty" << -1 << 1024 << true << "1";
    QTest::newRow("new speed") << "250" << -1 << 256000 << true << "250";
}

void tst_PreferencesDialog::bandwidthOnOk()
{
    QFETCH(QString, change);
    QFETCH(qint32, upload);
    QFETCH(qint32, download);
    QFETCH(bool, downloadLimited);
    QFETCH(QString, downloadSpeed);
    PreferencesDialog *d = open();
    QSignalSpy bandwidth(d, &PreferencesDialog::updateBandwidth);
    QSignalSpy finished(d, &QDialog::finished);
    if (change == QLatin1String("off"))
        click(d, "noDownloadLimit");
    else if (change == QLatin1String("empty"))
        type(d, "downloadLimitSpeed", QString());
    else if (!change.isEmpty())
        type(d, "downloadLimitSpeed", change);
    pressOk(d);
    QCOMPARE(finished.count(), 1);
    // Result 1 is QDialog::Accepted.
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
    // OK emits updateBandwidth once even when nothing changed.
    QCOMPARE(bandwidth.count(), 1);
    QCOMPARE(bandwidth.at(0).at(0).value<qint32>(), upload);
    QCOMPARE(bandwidth.at(0).at(1).value<qint32>(), download);
    Preferences p;
    QCOMPARE(p.getDownloadIsLimited(), downloadLimited);
    QCOMPARE(p.getDownloadLimitedSpeed(), downloadSpeed);
    QTRY_VERIFY(m_dialog.isNull());
}

void tst_PreferencesDialog::uploadRadioStoresAtOnceAndSurvivesCancel()
{
    PreferencesDialog *d = open();
    QSignalSpy bandwidth(d, &PreferencesDialog::updateBandwidth);
    // The radio stores the upload type at once and announces 50 and 100 as bytes, times 1024.
    click(d, "uploadLimit");
    QCOMPARE(bandwidth.count(), 1);
    QCOMPARE(bandwidth.at(0).at(0).value<qint32>(), 50 * 1024);
    QCOMPARE(bandwidth.at(0).at(1).value<qint32>(), 100 * 1024);
    QVERIFY(child<QLineEdit>(d, "uploadLimitSpeed")->isEnabled());
    QCOMPARE(Preferences().getUploadLimitedType(), 1);
    // Cancel neither emits again nor undoes what the radio stored.
    pressCancel(d);
    QCOMPARE(bandwidth.count(), 1);
    QTRY_VERIFY(m_dialog.isNull());
    Preferences p;
    QCOMPARE(p.getUploadLimitedType(), 1);
    QCOMPARE(p.getUploadLimitedSpeed(), QStringLiteral("50"));
}

void tst_PreferencesDialog::proxyModeStoresAtOnce()
{
    PreferencesDialog *d = open();
    // Each mode button stores its value at once: auto 1, none 0, manual 2.
    click(d, "proxySettingAuto");
    QCOMPARE(Preferences().getProxySetting(), 1);
    for (const char *name : {"proxyTypeBox", "proxyServer", "proxyPort", "proxyEnableAuth", "proxyUsername", "proxyPassword"})
        QVERIFY2(!child<QWidget>(d, name)->isEnabled(), name);
    click(d, "proxySettingNone");
    QCOMPARE(Preferences().getProxySetting(), 0);
    click(d, "proxySettingManual");
    QCOMPARE(Preferences().getProxySetting(), 2);
    // Username and password are not listed, since they also depend on the auth check box.
    for (const char *name : {"proxyTypeBox", "proxyServer", "proxyPort", "proxyEnableAuth"})
        QVERIFY2(child<QWidget>(d, name)->isEnabled(), name);
    click(d, "proxySettingNone");
    // An answer is queued in case a box appears; none must, since Cancel does not raise the proxy
    // notice.
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    pressCancel(d);
    QCOMPARE(boxes.seen().size(), 0);
    QCOMPARE(Preferences().getProxySetting(), 0);
}

void tst_PreferencesDialog::proxyBoxOnlyOnWindowClose_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("box");
    QTest::newRow("mode switched, window closed") << "close" << true << true;
    QTest::newRow("mode switched, OK") << "ok" << true << false;
    QTest::newRow("nothing switched, window closed") << "close" << false << false;
}

void tst_PreferencesDialog::proxyBoxOnlyOnWindowClose()
{
    QFETCH(QString, how);
    QFETCH(bool, changed);
    QFETCH(bool, box);
    PreferencesDialog *d = open();
    if (changed)
        click(d, "proxySettingAuto");
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    // Only closing the window after a mode change raises the notice; OK does not, nor does closing
    // without a change.
    if (how == QLatin1String("close"))
        d->close();
    else
        pressOk(d);
    QTRY_VERIFY(m_dialog.isNull());
    QCOMPARE(boxes.seen().size(), box ? 1 : 0);
    if (box) {
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO设置"));
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("代理设置修改成功！该修改在下次启动 KELVO 时生效。"));
    }
}

void tst_PreferencesDialog::proxyPasswordThatCannotBeSealedIsReported()
{
    PreferencesDialog *d = open();
    // This click turns authentication off, which is stored at once and disables the password
    // field.
    click(d, "proxyEnableAuth");
    QCOMPARE(Preferences().getProxyNeedAuth(), false);
    QVERIFY(!child<QLineEdit>(d, "proxyPassword")->isEnabled());
    click(d, "proxyEnableAuth");
    type(d, "proxyUsername", QStringLiteral("bob"));
    type(d, "proxyPassword", QStringLiteral("pw2"));
    // Turning authentication off and on again stores the typed credentials.
    click(d, "proxyEnableAuth");
    click(d, "proxyEnableAuth");
    QCOMPARE(Preferences().getProxyNeedAuth(), true);
    QString user, password;
    Preferences().getProxyAuth(user, password);
    QCOMPARE(user, QStringLiteral("bob"));
    QCOMPARE(password, QStringLiteral("pw2"));

    // No key can be made where a folder holds its name, so nothing is sealed.
    const QString keyFile = DataProtection::keyFilePath();
    const QString moved = keyFile + QStringLiteral(".away");
    // The key file is moved aside, not deleted, so it can be put back for later tests.
    QVERIFY(QFile::rename(keyFile, moved));
    QVERIFY(QDir().mkpath(keyFile));
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    // Storing the password again now cannot seal it, and the dialog reports that in one box.
    click(d, "proxyEnableAuth");
    click(d, "proxyEnableAuth");
    // Put back before the comparisons, so a failed comparison does not leave the key away.
    QVERIFY(QDir(keyFile).removeRecursively());
    QVERIFY(QFile::rename(moved, keyFile));
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO设置"));
}

void tst_PreferencesDialog::proxyOnly()
{
    PreferencesDialog *d = open(true);
    auto *tabs = child<QTabWidget>(d, "general_2");
    // The proxy tab is current and is the only enabled one.
    QCOMPARE(tabs->currentWidget(), child<QWidget>(d, "proxy"));
    for (const char *name : {"general", "bandwidth", "advanced", "account"})
        QVERIFY2(!child<QWidget>(d, name)->isEnabled(), name);
    QVERIFY(child<QWidget>(d, "proxy")->isEnabled());
    DialogScreenshot::save(d, QStringLiteral("PreferencesDialog-proxy-only"));
}

void tst_PreferencesDialog::generalSettingsOnOkOnly_data()
{
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK stores and announces") << true;
    QTest::newRow("Cancel stores nothing") << false;
}

void tst_PreferencesDialog::generalSettingsOnOkOnly()
{
    QFETCH(bool, ok);
    PreferencesDialog *d = open();
    QSignalSpy lan(d, &PreferencesDialog::lanSyncEnabledChanged);
    QSignalSpy shortcut(d, &PreferencesDialog::screenShortcutChanged);
    click(d, "displayPrompt");
    click(d, "startLocalSync");
    click(d, "enableScreenShortcut");
    // Unchecking the shortcut also disables its editor.
    QVERIFY(!child<QShortcutKeyEdit>(d, "screenShortcutEdit")->isEnabled());
    ok ? pressOk(d) : pressCancel(d);
    QTRY_VERIFY(m_dialog.isNull());
    Preferences p;
    // OK stores the three flipped values; Cancel leaves the init values.
    QCOMPARE(p.getDisplayPrompt(), !ok);
    QCOMPARE(p.getStartLocalSync(), ok);
    QCOMPARE(p.getEnableScreenShortcut(), !ok);
    QCOMPARE(lan.count(), ok ? 1 : 0);
    QCOMPARE(shortcut.count(), ok ? 1 : 0);
    if (ok) {
        // The shortcut signal carries the enable flag and the unchanged key sequence.
        QCOMPARE(lan.at(0).at(0).toBool(), true);
        QCOMPARE(shortcut.at(0).at(0).toBool(), false);
        QCOMPARE(shortcut.at(0).at(1).toString(), QStringLiteral("Ctrl+Alt+A"));
    }
}

void tst_PreferencesDialog::autostartValue()
{
    // init turned autostart off.
    QVERIFY(!PreferencesDialog::autostartNamesThisProgram());
    PreferencesDialog *d = open();
    QVERIFY(!child<QCheckBox>(d, "autoStartKelvo")->isChecked());
    click(d, "autoStartKelvo");
    // Checking the box changes nothing until OK.
    QVERIFY(!PreferencesDialog::autostartNamesThisProgram());
    pressOk(d);
    QVERIFY(PreferencesDialog::autostartNamesThisProgram());
    QFile entry(Registry::autostartEntryPath(QStringLiteral("KELVO")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // The stored entry holds the program path.
    QVERIFY(entry.readAll().contains(QFile::encodeName(m_program)));
    entry.close();

    // A value naming another program does not count.
    PreferencesDialog::setProgramPathForTesting(m_dir.filePath(QStringLiteral("elsewhere")));
    QVERIFY(!PreferencesDialog::autostartNamesThisProgram());
    // Set back right away so the rest of the test sees the script again.
    PreferencesDialog::setProgramPathForTesting(m_program);

    // The first dialog must be gone before open overwrites m_dialog.
    QTRY_VERIFY(m_dialog.isNull());
    d = open();
    QVERIFY(child<QCheckBox>(d, "autoStartKelvo")->isChecked());
    click(d, "autoStartKelvo");
    pressOk(d);
    QVERIFY(!PreferencesDialog::autostartNamesThisProgram());
    // Unchecking and OK removes the entry file.
    QVERIFY(!QFileInfo::exists(Registry::autostartEntryPath(QStringLiteral("KELVO"))));
}

void tst_PreferencesDialog::folderChoice_data()
{
    QTest::addColumn<QString>("choose");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("taken");
    // box is the expected message text, empty when none; taken says whether the field shows the
    // chosen folder.
    QTest::newRow("elsewhere: taken, nothing moved yet") << "other" << "" << true;
    QTest::newRow("inside the current one") << "inside" << "目标文件夹不能是原来的子目录。" << false;
    QTest::newRow("the data folder") << "data" << "你不能选择 KELVO 的安装目录来作为K盘的位置！" << false;
    QTest::newRow("cancelled") << "" << "" << false;
}

void tst_PreferencesDialog::folderChoice()
{
    QFETCH(QString, choose);
    QFETCH(QString, box);
    QFETCH(bool, taken);
    PreferencesDialog *d = open();
    const QString current = child<QLineEdit>(d, "LocationEdit")->text();
    QString folder;
    if (choose == QLatin1String("other"))
        folder = m_dir.filePath(QStringLiteral("other"));
    else if (choose == QLatin1String("inside"))
        folder = current + QStringLiteral("/sub");
    else if (choose == QLatin1String("data"))
        folder = Preferences::dataFolderPath();
    if (!folder.isEmpty())
        QVERIFY(QDir().mkpath(folder));
    // Queues folder as the chooser's answer; the empty folder of the cancelled row answers as a
    // cancel.
    FolderChooserDriver chooser;
    chooser.then(folder);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    click(d, "btnLocationBrowse");
    // The chooser was asked exactly once, using up the queued answer.
    QCOMPARE(chooser.pending(), 0);
    QCOMPARE(boxes.seen().size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QCOMPARE(boxes.seen().at(0).text, box);
    // An accepted choice shows the folder with KELVO appended, in native separators; otherwise the
    // field keeps the current location.
    const QString expected = taken ? QDir::toNativeSeparators(folder + QStringLiteral("/KELVO")) : current;
    QCOMPARE(child<QLineEdit>(d, "LocationEdit")->text(), expected);
    // Choosing only updates the field: nothing is created and the stored location stays until OK.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/KELVO")));
    QCOMPARE(Preferences().getSharedFolderLocation(), current);
}

void tst_PreferencesDialog::okWithForbiddenLocationStaysOpen()
{
    PreferencesDialog *d = open();
    QSignalSpy finished(d, &QDialog::finished);
    // The data folder is refused on OK as well.
    child<QLineEdit>(d, "LocationEdit")->setText(QDir::toNativeSeparators(Preferences::dataFolderPath()));
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    pressOk(d);
    QCOMPARE(boxes.seen().size(), 1);
    // No finished signal: the dialog stays open after the box.
    QCOMPARE(finished.count(), 0);
    QVERIFY(d->isVisible());
}

void tst_PreferencesDialog::folderMove()
{
    const QString old = Preferences().getSharedFolderLocation();
    QVERIFY(QDir().mkpath(old + QStringLiteral("/docs/.hidden")));
    QVERIFY(writeFile(old + QStringLiteral("/docs/a.txt"), "content a"));
    QVERIFY(writeFile(old + QStringLiteral("/docs/.hidden/b"), "content b"));
    const QString target = QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("moved/KELVO")));

    PreferencesDialog *d = open();
    QSignalSpy moves(d, &PreferencesDialog::sharedLocationChange);
    child<QLineEdit>(d, "LocationEdit")->setText(target);
    pressOk(d);
    // Two announcements in order: the old location with false, then the new one with true.
    QCOMPARE(moves.count(), 2);
    QCOMPARE(moves.at(0).at(0).toBool(), false);
    QCOMPARE(moves.at(0).at(1).toString(), old);
    QCOMPARE(moves.at(1).at(0).toBool(), true);
    QCOMPARE(moves.at(1).at(1).toString(), target);
    QCOMPARE(Preferences().getSharedFolderLocation(), target);
    QFile a(target + QStringLiteral("/docs/a.txt"));
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), QByteArray("content a"));
    // Hidden folders and their files are moved along.
    QVERIFY(QFileInfo::exists(target + QStringLiteral("/docs/.hidden/b")));
    QVERIFY2(QFileInfo::exists(old + QStringLiteral("/docs/a.txt")), "the old folder is left in place");
}

void tst_PreferencesDialog::screenshots()
{
    PreferencesDialog *d = open();
    auto *tabs = child<QTabWidget>(d, "general_2");
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // One image per tab, named by its index.
        DialogScreenshot::save(d, QStringLiteral("PreferencesDialog-%1").arg(i));
    }
}

void tst_PreferencesDialog::unlinkNoChangesNothing()
{
    PreferencesDialog *d = open();
    QSignalSpy unlink(d, &PreferencesDialog::unlinkRequest);
    MessageBoxDriver boxes;
    // The answer queued is 否, while the box's default button is 是, as checked below.
    boxes.then(MessageBoxDriver::click(QStringLiteral("否")));
    click(d, "linkComputerButton");
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("解除这台电脑的绑定?"));
    QCOMPARE(boxes.seen().at(0).text,
             QStringLiteral("如果您解除绑定，KELVO 文件夹中的内容将停止同步，但是并不会从这台电脑中被删除。"));
    QCOMPARE(boxes.seen().at(0).defaultButton, QStringLiteral("是"));
    QCOMPARE(unlink.count(), 0);
    QVERIFY(d->isVisible());
    QCOMPARE(Preferences().getUserName(), QStringLiteral("alice"));
    QVERIFY(!PreferencesDialog::autostartNamesThisProgram());
    // No restart happened: the marker the script writes is absent.
    QVERIFY(!QFileInfo::exists(m_marker));
}

void tst_PreferencesDialog::unlink()
{
    // A blank and double quotes in the name: the new copy is started by its
    // path as it is, which a command line would split.
    const QString program = m_dir.filePath(QStringLiteral("Kelvo \"Client\""));
    QVERIFY(writeFile(program, "#!/bin/sh\necho started > '" + m_marker.toUtf8() + "'\n"));
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
    // Not set back, since this is the last test.
    PreferencesDialog::setProgramPathForTesting(program);
    PreferencesDialog *d = open();
    QSignalSpy unlink(d, &PreferencesDialog::unlinkRequest);
    QSignalSpy finished(d, &QDialog::finished);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("是")));
    click(d, "linkComputerButton");
    QCOMPARE(unlink.count(), 1);
    QCOMPARE(finished.count(), 1);
    // Result 0: the dialog finishes rejected after sending the unlink request.
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    // Autostart now names the new program path.
    QVERIFY(PreferencesDialog::autostartNamesThisProgram());
    // Either the database file is gone or it holds no user name.
    QVERIFY(!QFileInfo::exists(Preferences::dataFolderPath() + QStringLiteral("/kelvo.db")) || Preferences().getUserName().isEmpty());
    // The program is started after unlink; its marker must appear within 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_marker), 10000);
    QTRY_VERIFY(m_dialog.isNull());
}

QTEST_MAIN(tst_PreferencesDialog)
#include "tst_PreferencesDialog.moc"
