/*
 * Answers which Windows version to play, from a process-wide override or else from the environment
 * variable read on each call. The WOW64 question is passed on to the registry's setting.
 */
#include "WindowsVersion.h"

#include "Registry.h"

#include <QByteArray>

#include <atomic>

namespace {

// WV_None means no override; the value is atomic so any thread may set or read it.
std::atomic<int> g_override{WindowsVersion::WV_None};

WindowsVersion::WinVersion fromSetting(const QByteArray &setting)
{
    // Case and surrounding spaces are ignored, so " Vista " counts. "7", empty and unknown values
    // all mean Windows 7.
    const QByteArray value = setting.trimmed().toLower();
    if (value == "xp")
        return WindowsVersion::WV_XP;
    if (value == "2003")
        return WindowsVersion::WV_2003;
    if (value == "vista")
        return WindowsVersion::WV_VISTA;
    if (value == "8")
        return WindowsVersion::WV_WINDOWS8;
    return WindowsVersion::WV_WINDOWS7;
}

} // namespace

WindowsVersion::WinVersion WindowsVersion::windowsVersion()
{
    const int forced = g_override.load();
    if (forced != WV_None)
        return static_cast<WinVersion>(forced);
    return fromSetting(qgetenv(kEnvironmentVariable));
}

void WindowsVersion::setWindowsVersion(WinVersion version)
{
    g_override.store(version);
}

bool WindowsVersion::isWow64Process()
{
    return Registry::wow64Process();
}

BOOL IsWow64Process(HANDLE, BOOL *wow64Process)
{
    if (!wow64Process) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64Process = WindowsVersion::isWow64Process() ? TRUE : FALSE;
    return TRUE;
}
