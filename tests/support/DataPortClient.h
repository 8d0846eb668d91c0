#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A blocking client of the data port that writes the frames byte for byte
// as a desktop client does, with hooks to break a transfer on purpose.
class DataPortClient
{
public:
    static constexpr int kWaitMs = 10000;

    struct Upload
    {
        bool answered = false;  // a full first answer arrived
        quint8 first = 0xff;
        qint64 offset = -1;
        qint64 taskId = 0;
        bool finished = false;  // a full final answer arrived
        quint8 final = 0xff;
        qint64 sent = 0;        // content bytes written
    };
    struct Download
    {
        bool answered = false;
        qint64 length = -1;
        quint8 status = 0xff;
        QByteArray content;
    };
    // How an upload ends its content.
    enum class Ending { Complete, DisconnectAfter, SilentAfter, SkipFinalAnswer };

    static QByteArray sha1Of(const QByteArray &content);
    static QByteArray uploadRequest(const QByteArray &token, const QByteArray &secret, const QByteArray &sha1,
                                    qint64 size, qint64 taskId);
    static QByteArray downloadRequest(const QByteArray &token, const QByteArray &secret, qint64 offset,
                                      const QByteArray &sha1);

    // Uploads `content` under `sha1`; with DisconnectAfter or SilentAfter
    // only `limit` content bytes are written and the connection is closed
    // or left silent until the server closes it.
    static Upload upload(quint16 port, const QByteArray &token, const QByteArray &secret, const QByteArray &content,
                         const QByteArray &sha1, qint64 taskId, Ending ending = Ending::Complete, qint64 limit = 0);
    static Download download(quint16 port, const QByteArray &token, const QByteArray &secret, qint64 offset,
                             const QByteArray &sha1);
};
