#include "KelvoApplication.h"

KelvoApplication::KelvoApplication(int &argc, char **argv)
    : QtSingleApplication(argc, argv, true)
{
}

bool KelvoApplication::event(QEvent *event)
{
    return QApplication::event(event);
}
