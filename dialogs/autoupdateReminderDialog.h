#pragma once

#include "KelvoVersionUpdater.h"
#include "commonDialog.h"

#include <QNetworkAccessManager>
#include <QPointer>

class QNetworkReply;

namespace Ui {
class autoupdateReminderDialog;
}

// Tells of a newer client with its release notes and lets the user update
// now or later; below the minimal version, not updating ends the program.
class autoupdateReminderDialog : public commonDialog
{
    Q_OBJECT

public:
    explicit autoupdateReminderDialog(QWidget *parent = nullptr);
    ~autoupdateReminderDialog() override;

    void setVersions(qint32 minimalVersion, qint32 newestVersion, qint32 ownVersion);

    static QString updateLogAddress();

public slots:
    void onImmediately();
    void onReminderLater();
    void onCancel();
    void onUpdatedCompleted(bool bResult);
    void onUpdateCurrentState(int countPerSec, int currentDone, int totalCount);
    void onReadyRead();

private:
    void setNotes(const QString &text);
    bool updateRequired() const { return m_ownVersion < m_minimalVersion; }

    Ui::autoupdateReminderDialog *ui;
    qint32 m_minimalVersion = 0;
    qint32 m_newestVersion = 0;
    qint32 m_ownVersion = 0;
    KelvoVersionUpdater m_updater;
    QNetworkAccessManager m_notesHttp;
    QPointer<QNetworkReply> m_notesReply;
    QByteArray m_notesBytes;
    int m_lastPercentage = 0;
};
