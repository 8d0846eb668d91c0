#include "KelvoApplication.h"

#include <QLibraryInfo>

KelvoApplication::KelvoApplication(int &argc, char **argv)
    : QtSingleApplication(argc, argv, true)
{
    // The names that the engine uses as well, so both find the same earlier data folder.
    setOrganizationName(QStringLiteral("Kelvo"));
    setApplicationName(QStringLiteral("Kelvo"));
    // The tray keeps the client alive; a closed dialog never ends it.
    setQuitOnLastWindowClosed(false);
    // The toolkit's own texts (the folder chooser's, a message box's own OK)
    // in the program's language, whatever the system's.
    if (m_toolkitTexts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&m_toolkitTexts);
}

bool KelvoApplication::event(QEvent *event)
{
    return QApplication::event(event);
}
