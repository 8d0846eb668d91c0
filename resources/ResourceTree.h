#pragma once

#include <QString>

// Names within the compiled-in resource tree.
class ResourceTree
{
public:
    static constexpr const char *kPrefix = ":/resources/";

    // The resource path of an entry given below the prefix, e.g.
    // "icons/tray_icon.png".
    static QString path(const QString &relative);
    // Whether the tree is registered, which it is from before main in
    // every program that links it.
    static bool isRegistered();
};
