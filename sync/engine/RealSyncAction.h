#pragma once

#include <QMetaType>

// What the worker decided to do with one path.
enum RealSyncAction {
    kRealDoNothing = 0,
    kRealLocalAdd = 1,
    kRealLocalModify = 2,
    kRealLocalDelete = 3,
    kRealServerAdd = 4,
    kRealServerModify = 5,
    kRealServerDelete = 6,
    kRealConflict = 7,
    kRealUpdateDB = 8,
};

// The enumerator's name, as the worker's diagnostic line carries it.
const char *realSyncActionName(RealSyncAction action);

Q_DECLARE_METATYPE(RealSyncAction)
