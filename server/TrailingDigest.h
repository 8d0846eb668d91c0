#pragma once

#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// The SHA-1 of a file that is still being written. A small content is fed
// each run of bytes as it is written, so it is never read back; a large one
// is hashed by a thread of its own that reads the written bytes back from
// the file while the writes go on, so receiving and hashing overlap and the
// digest covers exactly the bytes stored. Bytes that were on disk before (a
// resumed upload) are read once, so a resume is answered before they are read.
class TrailingDigest
{
public:
    // From this many declared bytes on, the digest trails the writes in a thread of its own.
    static constexpr qint64 kTrailingBytes = qint64(8) << 20;

    // `onDisk` bytes of the `size` declared for `file` are already written; the descriptor must outlive this object.
    TrailingDigest(int file, qint64 onDisk, qint64 size);
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest &) = delete;
    TrailingDigest &operator=(const TrailingDigest &) = delete;

    // `length` bytes were just written to the file after all the others.
    void add(const char *data, qint64 length);
    // 40 lower-case hexadecimal digits, or empty when the file could not be read back.
    QString finish();

private:
    // Feeds the file's bytes from what is hashed so far up to `end`.
    bool hashFile(qint64 end);
    void trail();
    void stopTrailing(bool abandon);

    const int m_file;
    EVP_MD_CTX *m_context;
    qint64 m_hashed = 0;
    bool m_ok = true;

    // Shared with the trailing thread.
    std::mutex m_lock;
    std::condition_variable m_moved;
    qint64 m_written;
    bool m_finishing = false;
    bool m_abandoned = false;
    std::thread m_trailer;
};
