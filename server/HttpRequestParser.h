#pragma once

#include <QByteArray>

// The head of one HTTP/1.x request, collected from received bytes under a
// size limit. Bodies are not read: the web endpoints only answer GET and HEAD.
class HttpRequestParser
{
public:
    enum class State { Incomplete, Complete, Bad, TooLarge };

    explicit HttpRequestParser(int maxHeadBytes = 8192) : m_maxHeadBytes(maxHeadBytes) {}

    State feed(const QByteArray &bytes);
    State state() const { return m_state; }

    QByteArray method() const { return m_method; }
    // The path of the target, percent-decoded; an absolute-form target
    // ("http://host/path") is reduced to its path. The query is dropped.
    QByteArray path() const { return m_path; }

private:
    State parseHead();

    int m_maxHeadBytes;
    QByteArray m_buffer;
    QByteArray m_method;
    QByteArray m_path;
    State m_state = State::Incomplete;
};
