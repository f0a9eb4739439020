// DisplayListener: an X display of the test's own, which takes the connection a client makes to it.
#pragma once

#include <QByteArray>

namespace mossgate::testsupport {

// An X display of the test's own, ":N": a listener on the display's abstract socket, which a client in this
// network namespace tries before the socket file in /tmp/.X11-unix (so nothing is made there), as any user
// may. It takes the first connection and what comes first on it: the connection setup, which carries the
// authority the client chose.
class DisplayListener {
public:
    DisplayListener();
    ~DisplayListener();
    DisplayListener(const DisplayListener&) = delete;
    DisplayListener& operator=(const DisplayListener&) = delete;

    bool listening() const { return listening_ >= 0; }
    // The display's name, ":N".
    QByteArray name() const { return ":" + QByteArray::number(number_); }
    const QByteArray& setup() const { return setup_; }

    // Takes what has come so far, without waiting; true once the whole setup is in.
    bool setup_received();

private:
    int listening_ = -1;
    int client_ = -1;
    int number_ = 0;
    QByteArray setup_;
};

}  // namespace mossgate::testsupport
