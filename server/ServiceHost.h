#pragma once

#include "ServerSettings.h"

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class ApiServer;
class ApiService;
class ContentStore;
class DataServer;
class ServerDatabase;
class WebServer;

// Everything the running service is made of, started from one data folder:
// the database, the content store, the TLS files, the API server, the web
// endpoints and the data port. Once listening it writes the bound ports to
// "ports.ini" in the data folder, so scripts and tests can use port 0, and
// removes it again when stopped.
class ServiceHost : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kDatabaseFile = "kelvo-server.db";
    static constexpr const char *kStoreFolder = "store";
    static constexpr const char *kPortsFile = "ports.ini";
    static constexpr const char *kLockFile = "kelvo-server.lock";

    ServiceHost(const QString &dataFolder, const ServerSettings &settings, QObject *parent = nullptr);
    ~ServiceHost() override;

    bool start(QString *error);
    void stop();

private:
    bool writePorts();

    QString m_folder;
    ServerSettings m_settings;
    // Held while serving: two services on one folder would each take the
    // other's ports file and race on the same contents.
    std::unique_ptr<QLockFile> m_lock;
    bool m_wrotePorts = false;
    std::unique_ptr<ServerDatabase> m_db;
    std::unique_ptr<ContentStore> m_store;
    std::unique_ptr<ApiService> m_service;
    ApiServer *m_api = nullptr;
    WebServer *m_web = nullptr;
    std::unique_ptr<DataServer> m_data;
};
