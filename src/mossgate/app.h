// MossgateApplication: the Qt application whose event dispatch never lets an exception escape into Qt.
#pragma once

#include <QApplication>

namespace mossgate {

class MossgateApplication : public QApplication {
    Q_OBJECT
public:
    MossgateApplication(int& argc, char** argv);

    // Logs an exception escaping a slot or event handler at CRITICAL as "Unhandled exception" and carries on.
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace mossgate
