#include "ApiTestClient.h"
#include "TreeCapture.h"

// The service's side of the comparison, asked through the API as a client
// would: the whole tree since revision 0, tombstones dropped.
TreeCapture TreeCapture::ofService(ApiTestClient &client)
{
    TreeCapture capture;
    const FileTreeResponse response = client.tree(0, "/");
    if (response.error() != FileTreeResponse::SUCCESS) {
        capture.m_error = QStringLiteral("the service refused the tree request");
        return capture;
    }
    for (const FileObject &object : response.tree_items()) {
        if (object.is_deleted())
            continue;
        const QString parent = QString::fromStdString(object.pathname());
        const QString name = QString::fromStdString(object.filename());
        const QString path = parent == QLatin1String("/") ? parent + name : parent + QLatin1Char('/') + name;
        Item item;
        item.folder = object.is_folder();
        if (!item.folder) {
            item.size = object.size();
            item.sha1 = QString::fromStdString(object.sha1_checksum()).toLower();
        }
        capture.m_items.insert(path, item);
    }
    return capture;
}
