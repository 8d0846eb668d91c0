#pragma once

#include "WindowsBase.h"

// The name of the current user as the network provider reports it: the
// invoking user (InvokingUser.h), so an installer run through sudo names
// the user who asked for it.

constexpr DWORD ERROR_NOT_CONNECTED = 2250;

// The name may be null (the current user). ERROR_MORE_DATA with the size
// needed (terminator included) when the buffer is too small.
DWORD WNetGetUserW(LPCWSTR name, LPWSTR userName, LPDWORD length);
