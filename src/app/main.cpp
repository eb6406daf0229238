#include <QApplication>
#include <string>
#include <vector>

#include "app/AppDelegate.h"

// Process entry: one application object, one delegate, the event loop.
int main(int argc, char** argv) {
    // Read before QApplication takes its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvela"));
    // Closing the last window ends the program (the window shuts the session down first).
    QApplication::setQuitOnLastWindowClosed(true);

    auto delegate = ov::AppDelegate::create();
    delegate->applicationDidFinishLaunching(arguments);
    app.exec();
    // The window is gone; the end request gets its 4 s and every thread is joined.
    delegate->applicationWillTerminate();
    return 0;
}
