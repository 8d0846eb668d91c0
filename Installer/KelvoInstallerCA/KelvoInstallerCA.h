#pragma once

#include "WindowsBase.h"

// The functions the installer calls by name. Each takes nothing or one
// 8-bit text in the ANSI code page; a null text, or one that does not
// convert into 260 UTF-16 units, ends the function without any action.
// Three names are spelled "Treminate": the installer calls them so.

#define KELVO_CA_EXPORT __attribute__((visibility("default")))

extern "C" {

KELVO_CA_EXPORT void AddFWRuleCA(const char *programPath);
KELVO_CA_EXPORT BOOL RemoveFWRuleCA(void);
KELVO_CA_EXPORT void AddFWRuleXPCA(const char *programPath);
KELVO_CA_EXPORT void RemoveFWRuleXPCA(const char *programPath);

KELVO_CA_EXPORT void CreateRegDisk(void);
KELVO_CA_EXPORT int DeleteRegKeyForDisk(void);
KELVO_CA_EXPORT int DeleteLinkFile(void);
KELVO_CA_EXPORT int DeleteNsiTempFolder(void);

KELVO_CA_EXPORT int TreminateAllProcess(void);
KELVO_CA_EXPORT int TreminateExplorer(void);
KELVO_CA_EXPORT int TreminateKelvoProcess(void);
KELVO_CA_EXPORT int RestartExplorer(void);
KELVO_CA_EXPORT void RunAsCurrentUser(const char *programPath);

} // extern "C"
