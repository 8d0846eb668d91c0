#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Receives the addresses the program hands to the desktop (the browser, the
// file manager) for the given schemes, so a test sees them and nothing is
// started; the schemes go back to the desktop when the catcher is destroyed.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(const QStringList &schemes = {QStringLiteral("http")}, QObject *parent = nullptr);
    ~UrlCatcher() override;

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url);

private:
    QStringList m_schemes;
};
