#pragma once

#include "TreeItem.h"

#include <QString>

// What the worker hands the downloader for one server item: the login's
// token and secret, the temporary file in the cache folder named after the
// content's SHA-1, and the item, whose size and mtime the downloader sets
// from the finished file.
struct DownloadTask
{
    QString token;
    QString secret;
    QString tempPath;
    TreeItem item;
};
