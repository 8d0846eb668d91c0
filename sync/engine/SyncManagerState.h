/*
 * Two-valued manager state, declared a Qt metatype so signals and QVariant can carry it.
 */
#pragma once

#include <QMetaType>

enum SyncManagerState {
    kSyncWorking = 0,
    kSyncIdle = 1,
};

Q_DECLARE_METATYPE(SyncManagerState)
