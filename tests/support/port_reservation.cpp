/*
 * Binds to port 0 so that the system picks a free loopback port, and throws if localPort() still
 * reads 0 afterwards.
 */
#include "support/port_reservation.h"

#include <QHostAddress>
#include <stdexcept>

namespace mossgate::testsupport {

PortReservation::PortReservation() {
    if (!socket_.bind(QHostAddress::LocalHost, 0, QAbstractSocket::ReuseAddressHint) ||
        socket_.localPort() == 0)
        throw std::runtime_error("No free loopback port: " + socket_.errorString().toStdString());
}

}  // namespace mossgate::testsupport
