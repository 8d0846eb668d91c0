#pragma once

#include "Kel.pb.h"
#include "commonDialog.h"

#include <QString>

class KelvoClient;
class Preferences;

namespace Ui {
class ConfigurationDialog;
}

// The first-run wizard: log in or create an account, obtain the token,
// choose and create the KELVO folder, then a short tour. Accepted when the
// tour is finished or skipped, rejected when the window is closed.
class ConfigurationDialog : public commonDialog
{
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 5000;

    explicit ConfigurationDialog(QWidget *parent = nullptr);
    ~ConfigurationDialog() override;

    int currentPage() const { return m_currentPage; }
    void done(int result) override;

    // The texts the wizard shows for the service's refusals.
    static QString accountCreateErrorText(int error);
    static QString accountTokenErrorText(int error);

public slots:
    void on_btnNext_clicked();
    void on_btnPrevious_clicked();
    void on_btnBrowse_clicked();
    void OnSkipTour();
    void onAccountCreated(AccountCreateResponse_Error error);
    void onAccountTokenReceived(AccountTokenResponse_Error error, const QString &token, const QString &secret);
    void onConnectEvent();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showMessage(const QString &text, bool error);
    void clearMessage() { showMessage(QString(), false); }
    void showPage(int page);
    void updatePreviousButton(int page);
    void updatePageIndicator(int page);
    bool isForbiddenLocation(const QString &path);
    bool createAccountChecks();
    bool loginChecks();
    bool prepareFolder();
    void sendAccountRequest();
    int pageCount() const;

    Ui::ConfigurationDialog *ui;
    int m_currentPage = 0;
    bool m_existingAccount = false;
    Preferences *m_prefs;
    KelvoClient *m_client;
    bool m_ending = false;
};
