#pragma once

class LanTransferConnection;

// One live LAN connection in the transfer server's list; finished turns 1
// once its peer has disconnected, and the next clean-up removes it.
struct ClientEntry
{
    LanTransferConnection *connection = nullptr;
    int finished = 0;
};
