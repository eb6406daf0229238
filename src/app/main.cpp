#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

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

    // The session's thread and background requests are detached and may still
    // be inside the HTTPS client; running static destructors under them could
    // crash the exit. The session has told the server already, so leave now.
    std::fflush(nullptr);
    std::_Exit(0);
}
