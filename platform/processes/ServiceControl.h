#pragma once

#include "WindowsBase.h"

#include <QString>

// The service control manager, as far as asking whether a service runs.
// The states are the layer's configuration, kept below the platform root:
// the firewall services "MpsSvc" and "SharedAccess" run unless set
// otherwise; other services exist only once a state is set for them.

struct SC_HANDLE__;
typedef SC_HANDLE__ *SC_HANDLE;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS *LPSERVICE_STATUS;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace ServiceControl {

// Sets a service's state in the configuration (SERVICE_RUNNING,
// SERVICE_STOPPED, ...); 0 removes the service.
bool setState(const QString &serviceName, DWORD state);

} // namespace ServiceControl
