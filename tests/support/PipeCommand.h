#pragma once

#include "KelIPC.pb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The file manager's side of the client's pipe: one menu command framed as
// the extension frames it, and one exchange on a fresh connection.
namespace PipeCommand {

QByteArray frame(const QStringList &paths, IPCMenuCmdReq::Action action = IPCMenuCmdReq::GetLink);
// Sends the frame and returns whatever came back until the client closed
// the connection (empty when it could not be reached).
QByteArray exchange(const QString &socketPath, const QByteArray &frame, int timeoutMs = 5000);

} // namespace PipeCommand
