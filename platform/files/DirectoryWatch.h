#pragma once

#include "CompletionPort.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

// The object behind a directory handle opened for change notification: an
// inotify watch on the folder and, for a subtree read, on every folder below
// it (folders that appear later are watched as they appear). A worker thread
// turns inotify events into change records and completes the pending read on
// the bound completion port.
class DirectoryWatch : public HandleObject
{
public:
    // Changes kept between two reads; beyond this the kept changes are
    // dropped and the next read completes with zero bytes.
    static constexpr size_t kPendingLimitBytes = 64 * 1024;
    // How long a move away from one folder waits for its arrival elsewhere in
    // the tree before it counts as a move out of the tree.
    static constexpr std::chrono::milliseconds kMoveGrace{50};

    explicit DirectoryWatch(const QString &folder);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch &) = delete;
    DirectoryWatch &operator=(const DirectoryWatch &) = delete;

    // ERROR_SUCCESS, or ERROR_INVALID_PARAMETER when already bound.
    DWORD bind(const std::shared_ptr<CompletionPort> &port, ULONG_PTR key);
    // Queues one read; the first read starts watching. ERROR_SUCCESS or why not.
    DWORD read(void *buffer, DWORD length, bool subtree, DWORD filter, OVERLAPPED *overlapped);
    // Stops watching; a pending read completes with ERROR_OPERATION_ABORTED.
    void close() override;

private:
    struct Record {
        DWORD action;
        QString name; // relative, "/" separators
    };
    struct PendingRead {
        char *buffer;
        DWORD length;
        OVERLAPPED *overlapped;
    };
    struct HeldMove {
        uint32_t cookie;
        QString name;
        bool isFolder;
        std::chrono::steady_clock::time_point deadline;
    };

    DWORD startLocked();
    void run();
    void handleEvents(const char *data, size_t length);
    void handleEvent(int wd, uint32_t mask, uint32_t cookie, const QString &name);
    void settleHeldMove();
    void watchTree(const QString &top, bool reportContents);
    int addWatch(const QString &relative);
    void forgetWatch(int wd);
    void forgetTree(const QString &relative, bool removeWatches);
    void renameTree(const QString &from, const QString &to);
    // A folder that could not be watched or listed, looked at again as its mode changed.
    void reopen(const QString &relative);
    bool wanted(DWORD action, bool isFolder) const;
    void addRecord(DWORD action, const QString &name, bool isFolder);
    void overflow();
    void deliverLocked();
    void completeLocked(DWORD bytes, DWORD error);
    QByteArray absolute(const QString &relative) const;
    static QString join(const QString &folder, const QString &name);

    const QString m_folder;
    std::mutex m_mutex;
    std::shared_ptr<CompletionPort> m_port;
    ULONG_PTR m_key = 0;
    bool m_started = false;
    bool m_closed = false;
    DWORD m_deadError = ERROR_SUCCESS; // set once the watched folder itself is gone
    bool m_subtree = true;
    DWORD m_filter = 0;
    int m_inotify = -1;
    int m_stop = -1;
    std::thread m_worker;
    std::unordered_map<int, QString> m_pathOfWatch;
    std::map<QString, int> m_watchOfPath;
    // Folders below the watched one that could not be watched or listed when
    // they were met; their parent's watch reports the change of their mode.
    std::set<QString> m_closedFolders;
    std::optional<HeldMove> m_heldMove;
    std::deque<Record> m_records;
    size_t m_recordBytes = 0;
    bool m_overflowed = false;
    std::optional<PendingRead> m_read;
};
