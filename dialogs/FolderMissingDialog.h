#pragma once

#include <QDialog>

namespace Ui {
class FolderMissingDialog;
}

// Shown at start-up when the KELVO folder has gone: the user either leaves
// the program to bring the folder back, or relinks and starts over.
class FolderMissingDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FolderMissingDialog(QWidget *parent = nullptr);
    ~FolderMissingDialog() override;

    // The explanation for a folder and a user name, either of which may be
    // empty.
    static QString buildMessage(const QString &folder, const QString &user);

    void done(int result) override;

public slots:
    void OnExit();
    void OnReLink();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Ui::FolderMissingDialog *ui;
    bool m_ending = false;
};
