// The rsync server's restart around edits of its accounts. Each edit stops
// the server and starts it again; while a ServerRestartHold lives, the edits
// share one stop (at the first of them) and one start (when the outermost
// hold ends), so a user request that changes several server accounts
// restarts the server once.
#pragma once

namespace velq::netbkp {

class ServerRestartHold {
public:
    ServerRestartHold();
    ~ServerRestartHold();
    ServerRestartHold(const ServerRestartHold&) = delete;
    ServerRestartHold& operator=(const ServerRestartHold&) = delete;
};

}  // namespace velq::netbkp
