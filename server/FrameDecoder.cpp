/*
 * Splits a byte stream into length-prefixed frames, keeping any unfinished tail in m_buffer
 * between feed() calls; a bad length ends all decoding for good.
 */
#include "FrameDecoder.h"

#include <QtEndian>

namespace {
constexpr int kLengthBytes = 4;
}

QList<QByteArray> FrameDecoder::feed(const QByteArray &bytes)
{
    QList<QByteArray> frames;
    if (m_error)
        return frames;
    m_buffer.append(bytes);
    qsizetype offset = 0;
    while (m_buffer.size() - offset >= kLengthBytes) {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + offset);
        if (length == 0 || length > quint32(m_maxFrameBytes)) {
            m_error = true;
            m_buffer.clear();
            return frames;
        }
        if (m_buffer.size() - offset - kLengthBytes < qsizetype(length))
            break;
        frames.append(m_buffer.mid(offset + kLengthBytes, length));
        offset += kLengthBytes + length;
    }
    // Consumed bytes are removed once per call: 10 bytes holding one 4+3 frame leave 3 bytes
    // waiting for the next feed().
    m_buffer.remove(0, offset);
    return frames;
}
