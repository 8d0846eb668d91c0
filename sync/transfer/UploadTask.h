#pragma once

#include "TreeItem.h"

#include <QString>

// What the worker hands the uploader for one file: the login's token and
// secret, where the file lies, and the item as the decision saw it.
struct UploadTask
{
    QString token;
    QString secret;
    QString absolutePath;
    TreeItem item;
};
