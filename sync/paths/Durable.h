#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

// What the worker places and records must outlive a power cut, not only a
// crash: a row that vouches for a file whose bytes or name never reached
// the disk would later read as the user's own removal or edit, and be sent
// to the service as such.
class Durable
{
public:
    // The file's bytes are on the disk (its name is its folder's business).
    static bool syncData(const QString &path);
    // The entries of the folder that holds the path are on the disk.
    static bool syncFolderOf(const QString &path);
    // Makes the folder and any missing ones above it, each new name synced into its parent.
    static bool makePath(const QString &folder);

    // While it lives, what is written to the file at the path is handed to the disk every
    // kWriteBehindMs, so the sync before the file is placed finds little left to write.
    class WriteBehind
    {
    public:
        static constexpr int kWriteBehindMs = 100;

        explicit WriteBehind(const QString &path);
        ~WriteBehind();
        WriteBehind(const WriteBehind &) = delete;
        WriteBehind &operator=(const WriteBehind &) = delete;

    private:
        void run(const QByteArray &path);

        std::mutex m_lock;
        std::condition_variable m_ended;
        bool m_end = false;
        std::thread m_thread;
    };

    Durable() = delete;
};
