#pragma once

#include "TreeItem.h"

#include <QString>

// What the worker hands the downloader for one server item: the login's
// token and secret, the temporary file in the cache folder named after the
// content's SHA-1, and the item, whose size and mtime the downloader sets
// from the finished file. The downloader also hands back the SHA-1 of the
// bytes it wrote, taken as they were written, so the worker's check needs
// no second read of the file.
struct DownloadTask
{
    QString token;
    QString secret;
    QString tempPath;
    TreeItem item;
    QString receivedSha1; // empty unless the download is done
};
