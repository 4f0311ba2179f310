// Who holds the far end of a TCP connection that came in from this PC: the program's own
// clients (a fetch, a login to another router, the bridge) reach its routers' services from
// this PC's addresses, yet must never pass for the person at this PC. Implemented with the
// other platform code, as each system keeps that table its own way.
#pragma once

namespace nelvar {

enum class PeerOwner {
    otherProcess,  // some other program on this PC holds it
    thisProcess,   // one of this program's own sockets
    unknown,       // no longer held by anyone, not on this PC, or not to be found out
};

// The holder of the other end of the connected TCP socket fd, as the system's table of
// connections tells it.
PeerOwner peerOwner(int fd);

}  // namespace nelvar
