#pragma once

#include "commonDialog.h"

#include <QDateTime>

namespace Ui {
class publicUrlDialog;
}

// Shows the public link of one file with its name, size and time; a click
// on the link copies it, a button opens it.
class publicUrlDialog : public commonDialog
{
    Q_OBJECT

public:
    explicit publicUrlDialog(QWidget *parent = nullptr);
    ~publicUrlDialog() override;

    void setFileInfo(const QString &fileName, double size, const QDateTime &modified, const QString &link);

public slots:
    void OpenSharedUrl();
    void OnCopySharedLinkSuccess();

private:
    Ui::publicUrlDialog *ui;
};
