#pragma once

#include <QSslConfiguration>
#include <QString>

// The API server's certificate and key in the data folder. On first start
// a private CA is made ("ca.pem", which clients can trust, and "ca.key")
// and it issues "server.pem"/"server.key" for localhost and 127.0.0.1.
// Keys are readable by their owner only.
class TlsFiles
{
public:
    static constexpr const char *kCaCertificate = "ca.pem";
    static constexpr const char *kCaKey = "ca.key";
    static constexpr const char *kCertificate = "server.pem";
    static constexpr const char *kKey = "server.key";

    // Loads the server's certificate and key, making them first if absent.
    static bool prepare(const QString &folder, QSslConfiguration *tls, QString *error);

private:
    static bool writePrivate(const QString &fileName, const QByteArray &bytes);
    static bool writePublic(const QString &fileName, const QByteArray &bytes);
};
