#pragma once

#include "WindowsBase.h"

#include <map>
#include <memory>
#include <mutex>

// What a handle names. Closing the handle calls close() once; the object
// itself lives on while anyone still holds it (a thread waiting on a port
// that another thread closes, for instance).
class HandleObject
{
public:
    virtual ~HandleObject() = default;
    virtual void close() = 0;
};

// The process's handles. Handles are numbers looked up here, so a stale or
// made-up handle is an error instead of a stray pointer, and one
// CloseHandle serves every kind of object.
class HandleTable
{
public:
    // Never destroyed: watcher threads may still wait on a port while the
    // process ends.
    static HandleTable &instance();

    HANDLE add(std::shared_ptr<HandleObject> object);

    // The object of that kind behind the handle; null for another kind or a
    // handle that is not open.
    template<typename T>
    std::shared_ptr<T> find(HANDLE handle)
    {
        return std::dynamic_pointer_cast<T>(lookup(handle));
    }

    // Removes the handle and closes its object; false when it was not open.
    bool close(HANDLE handle);

private:
    HandleTable() = default;
    std::shared_ptr<HandleObject> lookup(HANDLE handle);

    std::mutex m_mutex;
    std::map<uintptr_t, std::shared_ptr<HandleObject>> m_objects;
    uintptr_t m_next = 0x100;
};
