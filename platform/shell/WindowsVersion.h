#pragma once

#include "WindowsBase.h"

// Which Windows this process plays, and whether it plays a 32-bit program
// on 64-bit Windows. Both are settings of the layer, so that each branch of
// a caller can be run: KELVO_WINDOWS_VERSION holds "xp", "2003", "vista",
// "7" or "8" (Windows 7 when unset or unknown), and the WOW64 answer is the
// registry's own (KELVO_WOW64, Registry::setWow64Process), so the views a
// caller picks and the redirection it meets always agree.
class WindowsVersion
{
public:
    // The values of the toolkit's former version enumeration.
    enum WinVersion {
        WV_None = 0x0000,
        WV_XP = 0x0030,
        WV_2003 = 0x0040,
        WV_VISTA = 0x0080,
        WV_WINDOWS7 = 0x0090,
        WV_WINDOWS8 = 0x00a0,
    };

    static constexpr const char *kEnvironmentVariable = "KELVO_WINDOWS_VERSION";

    static WinVersion windowsVersion();
    // Overrides the environment for the rest of the process; WV_None
    // returns to it.
    static void setWindowsVersion(WinVersion version);

    static bool isWow64Process();
};

// The process argument names the calling process; the answer is the
// layer's WOW64 setting.
BOOL IsWow64Process(HANDLE process, BOOL *wow64Process);
