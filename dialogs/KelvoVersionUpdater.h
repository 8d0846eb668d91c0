#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkReply;

// Downloads the setup program of a newer version into a folder of the
// user's own, reports progress and speed, and starts it once its signature
// shows it comes from the same publisher as the running program.
class KelvoVersionUpdater : public QObject
{
    Q_OBJECT

public:
    static constexpr int kSpeedTickMs = 1000;

    explicit KelvoVersionUpdater(QObject *parent = nullptr);
    ~KelvoVersionUpdater() override;

    void download(qint32 newestVersion);
    // Starts the setup program that passed the check; false when the file
    // is no longer the one checked or the program cannot be started.
    bool runSetup();

    // The setup files' folder, "<cache>/kelvo/update", made with mode 0700
    // when missing; empty when what is there is not a folder of the user's
    // own that only the user may enter, since another user could plant or
    // swap a setup program in it.
    static QString updateFolder();
    // "<update folder>/KelvoSetup(a_b_c_d).exe" for a packed version; empty
    // without the folder.
    static QString setupPathFor(qint32 version);
    static QString downloadAddress();

    QString setupPath() const { return m_setupPath; }

signals:
    void KelvoUpdatedCompleted(bool bResult);
    void KelvoUpdateCurrentState(int countPerSec, int currentDone, int totalCount);

private slots:
    void onHttpdataReadProgress(int done, int total);
    void onHttpDone(bool error);
    void onspeedTimeOut();
    void onReplyReadyRead();

private:
    // A setup program is only ever reported ready after this; a file that
    // fails it is removed.
    bool checkSetup(const QString &path);
    bool openTemporaryFile();

    qint32 m_newestVersion = -1;
    QFile m_file;
    QNetworkAccessManager m_http;
    QPointer<QNetworkReply> m_reply;
    QString m_setupPath;
    QString m_tempPath;
    // SHA-256 of the bytes that passed the check: the bytes that may run.
    QByteArray m_checkedDigest;
    bool m_complete = false;
    QTimer *m_speedTimer;
    int m_done = 0;
    int m_doneAtLastTick = 0;
    int m_speed = 0;
};
