// NotificationService: puts a short message on the desktop, or into the log when the desktop cannot show it.
#pragma once

#include <QString>

namespace mossgate {

class NotificationService {
public:
    // The application id under which the notifications are raised (the notifier the desktop shows).
    static inline const QString APP_ID = QStringLiteral("Mossgate.Desktop");

    // Hands `title` and `message`, as plain text under APP_ID, to the desktop and returns at once: no caller
    // waits for the desktop. Never throws for a failure of the desktop: that failure is logged with the
    // texts instead, when the desktop reports it.
    void show(const QString& title, const QString& message);
};

}  // namespace mossgate
