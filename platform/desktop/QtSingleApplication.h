#pragma once

#include <QApplication>
#include <QString>

class QLocalServer;

// An application object that knows whether another copy of the same
// program file already runs for the same user. The copy that holds the
// lock listens on a socket beside it; a copy that finds the lock held but
// nobody listening meets one on its way out and waits for it to end. The
// lock is the kernel's lock on an open file, so it is free the moment its
// holder is gone, however it ended and whatever the file says.
class QtSingleApplication : public QApplication
{
    Q_OBJECT

public:
    // How long a new copy waits for an ending one before it gives way.
    static constexpr int kEndingWaitMs = 5000;
    static constexpr int kRetryMs = 100;

    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    ~QtSingleApplication() override;

    bool isRunning() const { return !m_primary; }
    // Derived from the program file's path and the user.
    QString id() const { return m_id; }
    // This copy is ending: copies started from now on wait for it to be
    // gone instead of taking it for a running client.
    void endInstance();

    static QString idFor(const QString &programPath);
    // The lock and the socket of an identity, in the user's private folder.
    static QString lockPath(const QString &id);
    static QString socketPath(const QString &id);

private:
    // Unopened: the lock file cannot be had, so this copy gives way.
    enum class LockState { Taken, Held, Unopened, Unsupported };

    void claim();
    // Once taken, the descriptor stays open (and the lock held) until the
    // process ends.
    LockState takeLock(const QString &path);

    QString m_id;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
    bool m_primary = false;
};
