#include "mossgate/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <stdexcept>

#include "mossgate/base/logger.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.single_instance");
    return logger;
}

const QByteArray ELEVATED_MARK = QByteArrayLiteral("elevated");
constexpr qint64 MAX_REQUEST_BYTES = 64;
// A lock file holds one short note (a longer earlier one may follow it).
constexpr qint64 MAX_NOTE_BYTES = 4096;

// "<pid>" and, for an elevated holder, " elevated": what a second start reads to decide whom it may ask.
QByteArray holder_note(bool elevated) {
    QByteArray note = QByteArray::number(platform::platform().current_pid());
    if (elevated) note += ' ' + ELEVATED_MARK;
    return note + '\n';
}

bool holder_is_elevated(const QString& lock_path) {
    // The note is read only from the user's own regular file, never through a link or from a pipe.
    const platform::PrivateFileRead read = platform::read_private_file(lock_path, MAX_NOTE_BYTES);
    if (read.outcome != platform::PrivateFileRead::Outcome::Read) return false;
    return read.content.split('\n').value(0).split(' ').contains(ELEVATED_MARK);
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::_take_connections);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const AppPaths& paths, bool elevated,
                                                        const Options& options) {
    const QString lock_path = QDir(paths.runtime_root).filePath(LOCK_FILE_NAME);
    const QString socket_path = QDir(paths.runtime_root).filePath(SOCKET_FILE_NAME);
    const QByteArray note = holder_note(elevated);
    std::unique_ptr<platform::FileLock> lock;
    try {
        lock = platform::try_lock_file(lock_path, note);
        if (!lock && elevated) {
            logger()->info("Waiting for the running copy to quit");
            for (auto waited = std::chrono::milliseconds(0); !lock && waited < options.elevated_wait;
                 waited += options.retry_interval) {
                run_to_completion(options.pause(options.retry_interval, options.ended));
                lock = platform::try_lock_file(lock_path, note);
            }
        }
    } catch (const std::runtime_error& error) {
        logger()->warn("Running without the runtime folder lock: {}", error.what());
        return std::unique_ptr<SingleInstance>(new SingleInstance(nullptr));
    } catch (const OperationCancelled&) {
        logger()->info("Asked to end while waiting for the running copy; ending");
        return nullptr;
    }

    if (!lock) {
        if (elevated) {
            logger()->info("Another copy still runs in this runtime folder; ending");
        } else if (holder_is_elevated(lock_path)) {
            logger()->info("Mossgate already runs elevated in this runtime folder; ending");
        } else if (ask_to_show(socket_path, options)) {
            logger()->info("Mossgate already runs in this runtime folder; asked it to show its window");
        } else {
            logger()->info("Mossgate already runs in this runtime folder; ending");
        }
        return nullptr;
    }

    try {
        // An elevated copy made the file as root: the user's own copy must still open it later.
        lock->hand_over_to_user();
    } catch (const std::runtime_error& error) {
        logger()->warn("{}", error.what());
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(lock)));
    // Show requests come from the user's own second start; an elevated copy takes none from below.
    if (!elevated) instance->_listen(socket_path);
    return instance;
}

void SingleInstance::_listen(const QString& socket_path) {
    // A socket file left by a copy that died: no copy listens there while this one holds the lock.
    QLocalServer::removeServer(socket_path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socket_path)) {
        logger()->warn("Cannot take show requests at {}: {}", socket_path.toStdString(),
                       server_.errorString().toStdString());
    }
}

void SingleInstance::_take_connections() {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        auto received = std::make_shared<QByteArray>();
        connect(client, &QLocalSocket::readyRead, this, [this, client, received] {
            *received += client->read(MAX_REQUEST_BYTES - received->size());
            if (received->startsWith(SHOW_REQUEST)) {
                emit show_requested();
            } else if (received->size() < MAX_REQUEST_BYTES && SHOW_REQUEST.startsWith(*received)) {
                return;  // the rest of the request is on its way
            }
            client->disconnectFromServer();
        });
    }
}

bool SingleInstance::ask_to_show(const QString& socket_path, const Options& options) {
    QLocalSocket socket;
    socket.connectToServer(socket_path, QIODevice::WriteOnly);
    try {
        if (socket.state() == QLocalSocket::ConnectingState) {
            run_to_completion(wait_for_signal(&socket, &QLocalSocket::stateChanged, options.ended,
                                              options.request_timeout));
        }
        if (socket.state() != QLocalSocket::ConnectedState) return false;
        socket.write(SHOW_REQUEST);
        socket.flush();
        while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState) {
            const bool written = run_to_completion(wait_for_signal(&socket, &QLocalSocket::bytesWritten,
                                                                   options.ended, options.request_timeout));
            if (!written) return false;
        }
    } catch (const OperationCancelled&) {
        // Asked to end meanwhile: the request may not have reached the running copy.
        return false;
    }
    const bool delivered = socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    return delivered;
}

}  // namespace mossgate
