// MossgateApplication: the Qt application whose event dispatch never lets an exception escape into Qt.
#pragma once

#include <QApplication>

namespace mossgate {

class MossgateApplication : public QApplication {
    Q_OBJECT
public:
    MossgateApplication(int& argc, char** argv);
    // Deletes what is still waiting for deleteLater before Qt goes away: a network manager left for the loop
    // to delete keeps its own thread running, and that thread must not outlive the application.
    ~MossgateApplication() override;

    // Logs an exception escaping a slot or event handler at CRITICAL as "Unhandled exception" and carries on.
    bool notify(QObject* receiver, QEvent* event) override;
};

// Runs every pending deleteLater now; for the end of a run, when no event loop will turn again.
void flush_deferred_deletes();

}  // namespace mossgate
