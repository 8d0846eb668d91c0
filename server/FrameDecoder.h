#pragma once

#include <QByteArray>
#include <QList>

// Cuts a received byte stream into frames of a 4-byte big-endian length
// followed by that many bytes. A length of 0, one with the top bit set or
// one above the limit is a protocol error: the stream cannot be resynchronised.
class FrameDecoder
{
public:
    explicit FrameDecoder(int maxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}

    // Appends bytes and returns every frame they complete, in order. After an
    // error nothing more is returned.
    QList<QByteArray> feed(const QByteArray &bytes);

    bool hasError() const { return m_error; }
    // True while part of a frame (or of its length) has been received.
    bool hasPartialFrame() const { return !m_buffer.isEmpty(); }

private:
    int m_maxFrameBytes;
    QByteArray m_buffer;
    bool m_error = false;
};
