/*
 * Collects received bytes until the blank line that ends an HTTP request head, then parses only
 * the request line into a method and a decoded path. Once the state leaves Incomplete it is final,
 * and later feed() calls return it unchanged.
 */
#include "HttpRequestParser.h"

#include <QList>

HttpRequestParser::State HttpRequestParser::feed(const QByteArray &bytes)
{
    if (m_state != State::Incomplete)
        return m_state;
    m_buffer.append(bytes);
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > m_maxHeadBytes)
            m_state = State::TooLarge;
        return m_state;
    }
    // Only the head's length is checked, so bytes after the blank line may take the buffer past
    // the limit without failing.
    if (end > m_maxHeadBytes) {
        m_state = State::TooLarge;
        return m_state;
    }
    m_buffer.truncate(end);
    m_state = parseHead();
    m_buffer.clear();
    return m_state;
}

HttpRequestParser::State HttpRequestParser::parseHead()
{
    const qsizetype lineEnd = m_buffer.indexOf("\r\n");
    const QByteArray line = lineEnd < 0 ? m_buffer : m_buffer.left(lineEnd);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[2].startsWith("HTTP/1."))
        return State::Bad;
    for (const char c : line) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7F)
            return State::Bad;
    }
    m_method = parts[0];
    QByteArray target = parts[1];
    if (target.startsWith("http://") || target.startsWith("https://")) {
        const qsizetype authority = target.indexOf("//") + 2;
        const qsizetype slash = target.indexOf('/', authority);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    if (!target.startsWith('/'))
        return State::Bad;
    const qsizetype query = target.indexOf('?');
    if (query >= 0)
        target.truncate(query);
    // The query is cut before decoding, so an encoded "%3F" stays part of the path.
    m_path = QByteArray::fromPercentEncoding(target);
    if (m_path.contains('\0'))
        return State::Bad;
    return State::Complete;
}
