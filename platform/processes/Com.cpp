/*
 * Implements the COM base for the process: per-thread initialisation counting, a class table that
 * CoCreateInstance searches, length-prefixed BSTR texts and VARIANT clearing. Classes enter the
 * table through Com::registerClass, usually from static initialisers in other translation units.
 * CoCreateInstance then builds an object with the registered maker and asks it for the requested
 * interface. Initialisation state is thread-local, while the class table is shared by all threads
 * and guarded by a mutex.
 */
#include "Com.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

const IID IID_IUnknown = {0x6a1c0a01, 0x4f1e, 0x4d0b, {0x9a, 0x51, 0x1b, 0x7e, 0x30, 0x42, 0x11, 0x01}};
const IID IID_IDispatch = {0x6a1c0a01, 0x4f1e, 0x4d0b, {0x9a, 0x51, 0x1b, 0x7e, 0x30, 0x42, 0x11, 0x02}};
const IID IID_IEnumVARIANT = {0x6a1c0a01, 0x4f1e, 0x4d0b, {0x9a, 0x51, 0x1b, 0x7e, 0x30, 0x42, 0x11, 0x03}};

namespace {

// Per-thread initialisation count and the threading mode chosen by the first call; depth 0 means
// the thread is not initialised.
struct Apartment
{
    int depth = 0;
    DWORD mode = 0;
};

thread_local Apartment t_apartment;

struct ClassEntry
{
    CLSID classId;
    Com::Maker maker;
};

// Function-local statics are built on first use, so registerClass works even when another
// translation unit's static initialiser calls it before this file's globals exist.
std::mutex &classesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<ClassEntry> &classes()
{
    static std::vector<ClassEntry> entries;
    return entries;
}

// Only the apartment bit is compared: CoInitializeEx with COINIT_APARTMENTTHREADED |
// COINIT_DISABLE_OLE1DDE (0x6) yields 0x2, the same as CoInitialize, so it gets S_FALSE rather
// than RPC_E_CHANGED_MODE.
DWORD threadingOf(DWORD coInit)
{
    return coInit & COINIT_APARTMENTTHREADED;
}

} // namespace

HRESULT CoInitialize(LPVOID reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit)
{
    if (t_apartment.depth > 0) {
        if (t_apartment.mode != threadingOf(coInit))
            return RPC_E_CHANGED_MODE;
        ++t_apartment.depth;
        return S_FALSE;
    }
    t_apartment.depth = 1;
    t_apartment.mode = threadingOf(coInit);
    return S_OK;
}

void CoUninitialize()
{
    // Calls beyond the number of initialisations are ignored, so depth never goes below 0.
    if (t_apartment.depth > 0)
        --t_apartment.depth;
}

HRESULT CoCreateInstance(REFCLSID classId, IUnknown *outer, DWORD context, REFIID iid, LPVOID *object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (t_apartment.depth == 0)
        return CO_E_NOTINITIALIZED;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    Com::Maker maker;
    {
        std::lock_guard<std::mutex> lock(classesMutex());
        // The loop does not stop at a match, so when a class identifier is registered more than
        // once the last entry wins.
        for (const ClassEntry &entry : classes()) {
            if (entry.classId == classId)
                maker = entry.maker;
        }
    }
    if (!maker)
        return REGDB_E_CLASSNOTREG;
    // The maker's object comes with one reference and QueryInterface adds the caller's. Release
    // then drops the maker's reference, so on a failed query the object is deleted and the query's
    // error is returned.
    IUnknown *made = maker();
    if (!made)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

BSTR SysAllocString(const WCHAR *text)
{
    if (!text)
        return nullptr;
    size_t length = 0;
    while (text[length])
        ++length;
    // The block holds a 32-bit byte count, then the characters and a terminator, and the BSTR
    // points just past the count. For example, three characters store 3 * sizeof(WCHAR) and the
    // returned pointer lies 4 bytes into the block.
    auto *block = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) + (length + 1) * sizeof(WCHAR)));
    if (!block)
        return nullptr;
    *block = static_cast<uint32_t>(length * sizeof(WCHAR));
    auto *string = reinterpret_cast<WCHAR *>(block + 1);
    std::memcpy(string, text, (length + 1) * sizeof(WCHAR));
    return string;
}

void SysFreeString(BSTR text)
{
    if (text)
        std::free(reinterpret_cast<uint32_t *>(text) - 1);
}

unsigned int SysStringLen(BSTR text)
{
    return text ? *(reinterpret_cast<uint32_t *>(text) - 1) / sizeof(WCHAR) : 0;
}

void VariantInit(VARIANT *variant)
{
    std::memset(variant, 0, sizeof *variant);
    variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT *variant)
{
    if (!variant)
        return E_INVALIDARG;
    switch (variant->vt) {
    case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
    case VT_DISPATCH:
    // Both cases read punkVal: the union members share storage, and IDispatch derives from
    // IUnknown alone.
    case VT_UNKNOWN:
        if (variant->punkVal)
            variant->punkVal->Release();
        break;
    default:
        break;
    }
    VariantInit(variant);
    return S_OK;
}

bool Com::registerClass(const CLSID &classId, Maker maker)
{
    std::lock_guard<std::mutex> lock(classesMutex());
    classes().push_back({classId, std::move(maker)});
    return true;
}
