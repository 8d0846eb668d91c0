#pragma once

#include <QString>

// Every piece of state that the platform layer keeps on behalf of the
// operating system (keys, registry hives, journals) lives below one folder.
// KELVO_PLATFORM_ROOT names it; tests point it at a temporary folder.
namespace PlatformRoot {

inline constexpr const char *kEnvironmentVariable = "KELVO_PLATFORM_ROOT";

// The root folder, created on first use with access for its owner only.
QString path();

// A folder below the root (created, owner-only), e.g. "users/1000".
QString subfolder(const QString &relative);

} // namespace PlatformRoot
