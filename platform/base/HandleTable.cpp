#include "HandleTable.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD errorCode)
{
    lastError = errorCode;
}

BOOL CloseHandle(HANDLE hObject)
{
    if (!HandleTable::instance().close(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HandleTable &HandleTable::instance()
{
    static HandleTable *const table = new HandleTable;
    return *table;
}

HANDLE HandleTable::add(std::shared_ptr<HandleObject> object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Multiples of four, as real handles are, and never reused.
    m_next += 4;
    m_objects.emplace(m_next, std::move(object));
    return reinterpret_cast<HANDLE>(m_next);
}

std::shared_ptr<HandleObject> HandleTable::lookup(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == m_objects.end() ? nullptr : it->second;
}

bool HandleTable::close(HANDLE handle)
{
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_objects.end())
            return false;
        object = std::move(it->second);
        m_objects.erase(it);
    }
    // Outside the lock: closing a watch joins its thread, which may look up
    // handles of its own.
    object->close();
    return true;
}
