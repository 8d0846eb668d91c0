#pragma once

#include <QString>
#include <QThreadPool>
#include <QtGlobal>

#include "AddressLimits.h"
#include "DataServerSettings.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

class ContentStore;
class TransferAuthority;

// The data port: accepts connections in a thread of its own and serves each
// transfer on a thread of a pool kept for the port, so it needs no event
// loop and a blocking caller (a test, the API thread) never stalls it.
// Stale partial uploads are cleaned up at start and then at the configured
// interval.
class DataServer
{
public:
    DataServer(ContentStore &store, TransferAuthority &authority, const DataServerSettings &settings = {});
    ~DataServer();
    DataServer(const DataServer &) = delete;
    DataServer &operator=(const DataServer &) = delete;

    bool listen();
    // The bound port, useful when the settings asked for port 0.
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_error; }
    // Stops accepting, cuts every open transfer and waits for their threads.
    void close();

private:
    void acceptLoop();
    void admit(int socket);
    void serve(int socket, AddressLimits::Ticket place);

    ContentStore &m_store;
    TransferAuthority &m_authority;
    const DataServerSettings m_settings;
    int m_listener = -1;
    int m_wake = -1;
    quint16 m_port = 0;
    QString m_error;
    std::thread m_acceptor;

    std::mutex m_mutex;
    std::condition_variable m_allEnded;
    std::set<int> m_sockets;
    AddressLimits m_perAddress;
    // Each open connection's socket by its place among its address's.
    std::map<AddressLimits::Ticket, int> m_places;
    bool m_closing = false;
    // Declared last, so its threads are done before what they use goes.
    QThreadPool m_workers;
};
