// StalledListener: a loopback listener whose accept queue is full, so that a new connect to it never
// completes.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace mossgate::testsupport {

class StalledListener {
public:
    // Listens on 127.0.0.1 at a free port, never accepts, and fills the queue with its own connects.
    // Throws std::runtime_error when the port cannot be bound.
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    std::vector<std::unique_ptr<QTcpSocket>> fillers_;
};

}  // namespace mossgate::testsupport
