/*
 * Registers itself as the desktop handler for each scheme, and open() appends every handed URL to
 * opened.
 */
#include "UrlCatcher.h"

#include <QDesktopServices>

UrlCatcher::UrlCatcher(const QStringList &schemes, QObject *parent)
    : QObject(parent)
    , m_schemes(schemes)
{
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher()
{
    // Releases exactly the schemes registered at construction.
    for (const QString &scheme : std::as_const(m_schemes))
        QDesktopServices::unsetUrlHandler(scheme);
}

void UrlCatcher::open(const QUrl &url)
{
    opened.append(url);
}
