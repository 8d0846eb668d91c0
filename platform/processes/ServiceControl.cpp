/*
 * Answers service-manager calls from services.ini under the platform root, whose states group maps
 * service names to state numbers. Manager and service handles are table entries that carry nothing
 * but, for a service, its name; each status query reads the file again, so a state written by
 * setState shows on open handles at once. MpsSvc and SharedAccess count as running until the file
 * names them.
 */
#include "ServiceControl.h"

#include "HandleTable.h"
#include "PlatformRoot.h"

#include <QSettings>

namespace {

class ManagerObject : public HandleObject
{
public:
    void close() override {}
};

class ServiceObject : public HandleObject
{
public:
    void close() override {}
    QString name;
};

QString configurationFile()
{
    return PlatformRoot::path() + QStringLiteral("/services.ini");
}

// The state of a service; 0 when there is no such service.
DWORD stateOf(const QString &name)
{
    QSettings settings(configurationFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("states"));
    // Keys match ignoring case, so "mpssvc" and "MpsSvc" name one service, and a stored entry wins
    // over the built-in running state below.
    for (const QString &key : settings.childKeys()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return settings.value(key).toUInt();
    }
    if (name.compare(QLatin1String("MpsSvc"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("SharedAccess"), Qt::CaseInsensitive) == 0)
        return SERVICE_RUNNING;
    return 0;
}

} // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess)
{
    // Only the local machine is served; a non-empty machine name is refused as access denied.
    if (machineName && *machineName) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(HandleTable::instance().add(std::make_shared<ManagerObject>()));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    if (!HandleTable::instance().find<ManagerObject>(reinterpret_cast<HANDLE>(manager))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const QString name = QString::fromUtf16(serviceName);
    // A service opens only if it exists now; its state is not kept in the handle.
    if (stateOf(name) == 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto service = std::make_shared<ServiceObject>();
    service->name = name;
    return reinterpret_cast<SC_HANDLE>(HandleTable::instance().add(service));
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    auto object = HandleTable::instance().find<ServiceObject>(reinterpret_cast<HANDLE>(service));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD state = stateOf(object->name);
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // A service removed since it was opened reads as stopped.
    status->dwCurrentState = state == 0 ? SERVICE_STOPPED : state;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    auto table = &HandleTable::instance();
    const HANDLE raw = reinterpret_cast<HANDLE>(handle);
    // Handles of other kinds in the table are refused here rather than closed.
    if (!table->find<ManagerObject>(raw) && !table->find<ServiceObject>(raw)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    table->close(raw);
    return TRUE;
}

bool ServiceControl::setState(const QString &serviceName, DWORD state)
{
    QSettings settings(configurationFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("states"));
    // State 0 removes the entry, so MpsSvc and SharedAccess fall back to running and any other
    // name stops existing.
    if (state == 0)
        settings.remove(serviceName);
    else
        settings.setValue(serviceName, state);
    settings.endGroup();
    // Sync writes the file now, so status can report a failed write to the caller.
    settings.sync();
    return settings.status() == QSettings::NoError;
}
