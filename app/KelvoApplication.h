#pragma once

#include "QtSingleApplication.h"

#include <QTranslator>

// The client's application object: one running copy per program file and user.
class KelvoApplication : public QtSingleApplication
{
    Q_OBJECT

public:
    KelvoApplication(int &argc, char **argv);

protected:
    bool event(QEvent *event) override;

private:
    QTranslator m_toolkitTexts;
};
