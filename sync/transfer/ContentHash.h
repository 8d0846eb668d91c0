#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

// A running SHA-1 that can be read at any point and copied, so a download
// can hash its bytes as they are written and still go back to the state it
// had before a peer's bytes that turned out wrong.
class ContentHash
{
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash &other);
    ContentHash &operator=(const ContentHash &other);

    void reset();
    void addData(const char *data, qint64 length);
    void addData(const QByteArray &bytes) { addData(bytes.constData(), bytes.size()); }
    // 40 lower-case hexadecimal characters of what was added so far; adding may go on.
    QString hex() const;

private:
    struct Free { void operator()(evp_md_ctx_st *context) const; };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};
