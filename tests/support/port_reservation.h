// PortReservation: a free loopback port kept from every other socket while a stand-in core may listen on it.
#pragma once

#include <QTcpSocket>

namespace mossgate::testsupport {

// A port found free and then released can be handed to any other socket on the machine (a test server of
// another test, an outgoing connection) before the core binds it. This one stays bound, never listening and
// with its address reusable, for the reservation's life: the system hands it to no other socket, while the
// stand-in core, which binds with its address reusable too, still listens on it, as often as it restarts.
class PortReservation {
public:
    // Throws std::runtime_error when no loopback port can be bound.
    PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    quint16 port() const { return socket_.localPort(); }

private:
    QTcpSocket socket_;
};

}  // namespace mossgate::testsupport
