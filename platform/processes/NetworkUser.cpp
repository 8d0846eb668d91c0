/*
 * Reports the invoking user's name for the local connection only; a named connection gets
 * ERROR_NOT_CONNECTED.
 */
#include "NetworkUser.h"

#include "InvokingUser.h"

#include <cstring>

DWORD WNetGetUserW(LPCWSTR name, LPWSTR userName, LPDWORD length)
{
    if (name && *name)
        return ERROR_NOT_CONNECTED;
    if (!length || (!userName && *length > 0))
        return ERROR_INVALID_PARAMETER;
    const QString user = InvokingUser::name();
    if (user.isEmpty())
        return ERROR_NOT_CONNECTED;
    // Counts UTF-16 units plus the terminator: a 5-unit name needs 6, so a length of 5 gets
    // ERROR_MORE_DATA and 6 back.
    const DWORD needed = static_cast<DWORD>(user.size() + 1);
    if (*length < needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(userName, user.utf16(), static_cast<size_t>(user.size()) * sizeof(WCHAR));
    userName[user.size()] = 0;
    return ERROR_SUCCESS;
}
