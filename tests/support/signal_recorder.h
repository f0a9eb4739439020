// SignalRecorder: the controller's signals in emission order, so that a test states a whole sequence at once.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <utility>

#include "mossgate/controller.h"

namespace mossgate::testsupport {

// Each emission is one entry: the signal's name, or "name:argument" for the signals that carry a text.
class SignalRecorder {
public:
    explicit SignalRecorder(AppController& controller) {
        plain(controller, &AppController::language_changed, "language_changed");
        plain(controller, &AppController::nodes_changed, "nodes_changed");
        plain(controller, &AppController::ads_changed, "ads_changed");
        plain(controller, &AppController::state_changed, "state_changed");
        with_text(controller, &AppController::connection_changed, "connection_changed");
        with_text(controller, &AppController::status_message, "status_message");
        with_text(controller, &AppController::local_preferred_progress, "local_preferred_progress");
        plain(controller, &AppController::sync_finished, "sync_finished");
        with_text(controller, &AppController::sync_status_changed, "sync_status_changed");
        plain(controller, &AppController::usage_changed, "usage_changed");
        plain(controller, &AppController::traffic_quota_changed, "traffic_quota_changed");
        with_text(controller, &AppController::personal_quota_alert, "personal_quota_alert");
        plain(controller, &AppController::request_exit, "request_exit");
    }

    const QStringList& events() const { return events_; }
    // The events so far; the recorder starts empty again.
    QStringList take() { return std::exchange(events_, {}); }
    void clear() { events_.clear(); }
    qsizetype count(const QString& entry) const { return events_.count(entry); }

private:
    template <typename Signal>
    void plain(AppController& controller, Signal signal, const char* name) {
        QObject::connect(&controller, signal, &context_,
                         [this, entry = QString::fromLatin1(name)] { events_.append(entry); });
    }
    template <typename Signal>
    void with_text(AppController& controller, Signal signal, const char* name) {
        QObject::connect(&controller, signal, &context_,
                         [this, entry = QString::fromLatin1(name)](const QString& argument) {
                             events_.append(entry + QLatin1Char(':') + argument);
                         });
    }

    // Disconnects every recording when the recorder goes away.
    QObject context_;
    QStringList events_;
};

}  // namespace mossgate::testsupport
