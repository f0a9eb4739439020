#include "support/stalled_listener.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <stdexcept>

namespace mossgate::testsupport {

StalledListener::StalledListener() {
    // The smallest queue the system allows; the kernel drops the handshakes that find it full.
    server_.setListenBacklogSize(0);
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Cannot bind a loopback port");
    server_.pauseAccepting();
    // Connect until one connect stays unanswered: the queue is full from then on. Queued connects complete at
    // once on loopback, so a short bound suffices.
    for (int i = 0; i < 16; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(QHostAddress::LocalHost, server_.serverPort());
        const bool connected = socket->waitForConnected(150);
        if (!connected) {
            socket->abort();
            return;
        }
        fillers_.push_back(std::move(socket));
    }
    throw std::runtime_error("The listener's queue did not fill up");
}

StalledListener::~StalledListener() {
    for (auto& socket : fillers_) socket->abort();
    server_.close();
}

}  // namespace mossgate::testsupport
