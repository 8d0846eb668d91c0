#pragma once

#include "DirectoryChangeNotification.h"

#include <QObject>
#include <QString>

#include <memory>
#include <thread>

// Reports every change below one folder as it happens, from a plain thread
// that waits on an I/O completion port for directory-change records. Paths
// in the signals are absolute.
class FileSystemMonitor_win : public QObject
{
    Q_OBJECT

public:
    static constexpr DWORD kChangeBufferSize = 4096;
    static constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME
                                           | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

    explicit FileSystemMonitor_win(QObject *parent = nullptr);
    ~FileSystemMonitor_win() override;

    bool start(const QString &folder);
    void stop();

    // Test-only: a smaller change buffer, so that a rename splits across
    // two batches. Takes effect at the next start while stopped.
    void setChangeBufferSizeForTest(DWORD bytes);

signals:
    void fileAdded(QString filepath);
    void fileRemoved(QString filepath);
    void fileModified(QString filepath);
    void fileNameChanged(QString oldFilepath, QString newFilepath);

private:
    void watcherThread();
    bool issueRead(DWORD offset);
    void closeHandles();
    static QString longForm(const QString &path);

    QString m_folder;
    HANDLE m_completionPort = nullptr;
    HANDLE m_directory = nullptr;
    std::unique_ptr<std::thread> m_thread;
    const DWORD m_notifyFilter = kNotifyFilter;
    DWORD m_bufferSize = kChangeBufferSize;
    std::unique_ptr<DWORD[]> m_buffer; // DWORD elements keep the records four-byte aligned
    std::unique_ptr<OVERLAPPED> m_overlapped;
};
