/*
 * Writes each input over the machine hive file, then walks HKEY_LOCAL_MACHINE, reading its values
 * and subkeys. It then creates, sets and deletes a key, so the change path also runs on whatever
 * the input held. The file is truncated every run, so each input starts from its own raw bytes.
 */
#include "Registry.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// These bounds limit how deep the walk recurses and how many values and subkeys it visits per key,
// whatever counts the hive claims.
constexpr int kMaxDepth = 8;
constexpr DWORD kMaxItems = 64;

void walk(HKEY key, int depth)
{
    DWORD subKeys = 0;
    DWORD values = 0;
    // The subkey and value counts come from the hive bytes, so the loops below cap them with
    // kMaxItems.
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr)
        != ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < values && i < kMaxItems; ++i) {
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        DWORD length = kRegistryMaxKeyNameLength + 1;
        BYTE data[64];
        DWORD size = sizeof data;
        DWORD type = 0;
        // The result is ignored; only reading the value is exercised.
        RegEnumValueW(key, i, name, &length, nullptr, &type, data, &size);
    }
    for (DWORD i = 0; i < subKeys && i < kMaxItems && depth < kMaxDepth; ++i) {
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        DWORD length = kRegistryMaxKeyNameLength + 1;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        HKEY child = nullptr;
        // The name is copied into a u16string of exactly length characters, which gives a
        // terminated string to open.
        if (RegOpenKeyExW(key, std::u16string(name, length).c_str(), 0, KEY_READ | KEY_SET_VALUE, &child)
            == ERROR_SUCCESS) {
            walk(child, depth + 1);
            RegCloseKey(child);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The test runner gives a fresh platform root; a run by hand gets one in /tmp.
    static const bool ready = [] {
        // A run under the test runner already has KELVO_PLATFORM_ROOT set; otherwise mkdtemp makes
        // a folder once and the variable points there.
        if (!qEnvironmentVariableIsEmpty("KELVO_PLATFORM_ROOT"))
            return true;
        char folder[] = "/tmp/kelvo-fuzz-registry.XXXXXX";
        if (!mkdtemp(folder))
            abort();
        qputenv("KELVO_PLATFORM_ROOT", folder);
        return true;
    }();
    (void)ready;
    // The hive path follows KELVO_PLATFORM_ROOT, so the setup lambda above must run first.
    QFile hive(Registry::machineHivePath());
    if (!hive.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    hive.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    hive.close();
    walk(HKEY_LOCAL_MACHINE, 0);
    // A change reads the hive, edits it and writes it back whole.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
        == ERROR_SUCCESS) {
        const DWORD one = 1;
        RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
        RegCloseKey(key);
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz");
    }
    return 0;
}
