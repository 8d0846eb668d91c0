#include "KelvoApplication.h"

KelvoApplication::KelvoApplication(int &argc, char **argv)
    : QtSingleApplication(argc, argv, true)
{
    // The names that the engine uses as well, so both find the same earlier data folder.
    setOrganizationName(QStringLiteral("Kelvo"));
    setApplicationName(QStringLiteral("Kelvo"));
    // The tray keeps the client alive; a closed dialog never ends it.
    setQuitOnLastWindowClosed(false);
}

bool KelvoApplication::event(QEvent *event)
{
    return QApplication::event(event);
}
