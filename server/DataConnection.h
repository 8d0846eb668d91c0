#pragma once

#include <functional>

#include <QByteArray>
#include <QtGlobal>

#include "DataServerSettings.h"

class ContentStore;
class QDeadlineTimer;
class DataRequest;
class TransferAuthority;

// One transfer on the data port: reads the request frame, answers it and
// moves the content, with blocking calls on a socket that the caller owns
// and closes. Runs in a thread of its own so that a slow disk or peer holds
// up only its own transfer.
class DataConnection
{
public:
    // First answer to an upload.
    static constexpr quint8 kUploadContinue = 0;
    static constexpr quint8 kUploadAlreadyStored = 1;
    static constexpr quint8 kUploadOutOfQuota = 2;
    static constexpr quint8 kUploadRefused = 3;
    // Final answer to an upload; not stored covers a content that fails
    // its SHA-1 or size check and one the disk refused.
    static constexpr quint8 kUploadStored = 1;
    static constexpr quint8 kUploadNotStored = 4;
    // Download answer.
    static constexpr quint8 kDownloadContent = 0;
    static constexpr quint8 kDownloadRefused = 2;

    static constexpr int kUploadAnswerSize = 25;
    static constexpr qint64 kReceiveChunk = qint64(1) << 20;

    // `spoke`, when given, is called once, when the first bytes arrive.
    DataConnection(int socket, ContentStore &store, TransferAuthority &authority, const DataServerSettings &settings,
                   std::function<void()> spoke = {});

    void run();

private:
    bool readRequest(DataRequest *request);
    void serveUpload(const DataRequest &request);
    void serveDownload(const DataRequest &request);
    bool receiveContent(qint64 taskId, qint64 remaining);
    bool sendContent(QIODevice &content, qint64 offset, qint64 length);
    bool sendUploadAnswer(quint8 status, qint64 offset, qint64 taskId);
    bool sendDownloadHeader(qint64 length, quint8 status);

    // Waits until the socket has bytes or its peer closed; false on timeout.
    bool waitReadable(int timeoutMs);
    bool readExact(char *data, qint64 length, const QDeadlineTimer &deadline);
    bool writeAll(const char *data, qint64 length, int flags = 0);

    int m_socket;
    ContentStore &m_store;
    TransferAuthority &m_authority;
    const DataServerSettings &m_settings;
    std::function<void()> m_spoke;
};
