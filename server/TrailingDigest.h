#pragma once

#include <QString>
#include <QtGlobal>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// The SHA-1 of a file that is still being written, fed each run of bytes
// as it is written, so the content is never read back. Bytes that were on
// disk before (a resumed upload) are read once, when the first new bytes
// come or at the end, so a resume is answered before they are read.
class TrailingDigest
{
public:
    // `onDisk` bytes of `file` are already written; the descriptor must outlive this object.
    TrailingDigest(int file, qint64 onDisk);
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest &) = delete;
    TrailingDigest &operator=(const TrailingDigest &) = delete;

    // `length` bytes were just written after all the others.
    void add(const char *data, qint64 length);
    // 40 lower-case hexadecimal digits, or empty when the file could not be read back.
    QString finish();

private:
    bool catchUp();

    const int m_file;
    EVP_MD_CTX *m_context;
    qint64 m_onDisk;
    bool m_ok = true;
};
