#pragma once

#include "WindowsBase.h"

#include <string>

// Helpers that several groups of exports share.

// Enables SeDebugPrivilege for the process; true when that left no error.
bool EnableDebugPrivilege();

// True exactly when the service's current state is SERVICE_RUNNING.
bool IsServiceRunning(const char16_t *serviceName);

// The shell folder's class identifier in braces.
std::u16string ShellFolderClassId();
