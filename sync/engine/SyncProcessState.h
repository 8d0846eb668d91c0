#pragma once

#include <QMetaType>

// How one task of the worker ended.
enum SyncProcessState {
    kProcessDone = 0,
    kProcessFailed = 1,
    kProcessAborted = 2,
    kProcessOutOfQuota = 3,
};

Q_DECLARE_METATYPE(SyncProcessState)
