#pragma once

#include <QByteArray>
#include <QString>

// A partial download as an earlier attempt of the engine left it: made by
// the engine at that name, so a later download resumes it, holding these bytes.
namespace EarlierPartial {

bool leave(const QString &path, const QByteArray &bytes);

} // namespace EarlierPartial
