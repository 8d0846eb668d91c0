#pragma once

#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// The SHA-1 of a file that is still being written, computed in a thread of
// its own that reads the bytes back behind the writer, so hashing overlaps
// receiving and writing instead of following them.
class TrailingDigest
{
public:
    // Starts digesting `file` from its first byte; `available` bytes are
    // already on disk. The descriptor must outlive this object.
    TrailingDigest(int file, qint64 available);
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest &) = delete;
    TrailingDigest &operator=(const TrailingDigest &) = delete;

    // The first `available` bytes of the file are written.
    void advance(qint64 available);
    // Waits until every available byte is digested: 40 lower-case
    // hexadecimal digits, or empty when the file could not be read back.
    QString finish();

private:
    void run();

    const int m_file;
    EVP_MD_CTX *m_context;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_available;
    qint64 m_digested = 0;
    bool m_ok = true;
    bool m_finishing = false;
    bool m_stopping = false;
};
