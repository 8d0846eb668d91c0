/*
 * Maps each RealSyncAction to its enumerator's name for log lines. A value outside the enumeration
 * falls through the switch and is named kRealDoNothing.
 */
#include "RealSyncAction.h"

const char *realSyncActionName(RealSyncAction action)
{
    switch (action) {
    case kRealDoNothing:
        return "kRealDoNothing";
    case kRealLocalAdd:
        return "kRealLocalAdd";
    case kRealLocalModify:
        return "kRealLocalModify";
    case kRealLocalDelete:
        return "kRealLocalDelete";
    case kRealServerAdd:
        return "kRealServerAdd";
    case kRealServerModify:
        return "kRealServerModify";
    case kRealServerDelete:
        return "kRealServerDelete";
    case kRealConflict:
        return "kRealConflict";
    case kRealUpdateDB:
        return "kRealUpdateDB";
    }
    return "kRealDoNothing";
}
