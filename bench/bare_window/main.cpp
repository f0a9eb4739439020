// The baseline of the window start-up benchmark: an empty 968x636 Fusion window, nothing else.
#include <QApplication>
#include <QMainWindow>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Mossgate"));
    window.setFixedSize(968, 636);
    window.show();
    return QApplication::exec();
}
