#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "brand/OvBrand.h"
#include "ui/OvTheme.h"
#include "ui/OvWindow.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// Renders every screen to build/screens/<name>.png so anyone can look at them,
// in the demonstration's brand, and checks the pictures have the window's frame.
TEST(Screenshots, EveryScreenRendersToAPng) {
    auto window = OvWindow::create(OvTheme::sampleBrand());
    window->setTerminate([] {});
    window->show();

    const std::string tech = "Milo Brenmoor";
    const struct {
        const char* name;
        std::function<void(OvWindow&)> show;
    } screens[] = {
        {"busy", [](OvWindow& w) { w.showBusy("Starting…"); }},
        {"stopped",
         [](OvWindow& w) {
             w.showStopped(
                 "This copy of Orvela isn’t linked to a recognised provider. Download it again "
                 "from your "
                 "IT provider’s website.");
         }},
        {"demo-0-waiting",
         [](OvWindow& w) {
             w.setCode("482913057", std::chrono::system_clock::now() + 1200s);
             w.showWaiting(std::nullopt);
         }},
        {"demo-1-asking", [&](OvWindow& w) { w.showAsking(tech); }},
        {"demo-2-connecting", [&](OvWindow& w) { w.showConnecting(tech); }},
        {"demo-3-live", [&](OvWindow& w) { w.showLive(tech); }},
        {"demo-4-ended", [](OvWindow& w) { w.showEnded("This session has ended."); }},
        {"demo-5-error",
         [](OvWindow& w) {
             w.showError(
                 "Could not reach Fernwick IT. Check this computer is online, then try again.");
         }},
        {"consent", [](OvWindow& w) { w.showAsking(""); }},
        {"waiting-note",
         [](OvWindow& w) {
             w.setCode("482913057", std::chrono::system_clock::now() + 125s);
             w.showWaiting(std::string("You said no. Your engineer can ask again."));
             w.setStatus("Reconnecting to Fernwick IT…");
         }},
    };

    const QString folder = QStringLiteral(ORVELA_SCREENS_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const auto& screen : screens) {
        screen.show(*window);
        QApplication::processEvents();
        const QImage shot = window->window()->grab().toImage();
        const QString file = folder + "/" + screen.name + ".png";
        ASSERT_TRUE(shot.save(file)) << file.toStdString();

        const QImage saved(file);
        const bool live = std::string(screen.name) == "demo-3-live";
        EXPECT_EQ(saved.size() / saved.devicePixelRatio(), live ? QSize(380, 240) : QSize(460, 360))
            << screen.name;
        EXPECT_EQ(saved.pixelColor(5, 5), OvTheme::navy()) << screen.name;
        EXPECT_EQ(saved.pixelColor(5, 74), OvTheme::systemIndigo()) << screen.name;
        EXPECT_EQ(saved.pixelColor(5, saved.height() - 3), OvTheme::soft()) << screen.name;
    }
}

}  // namespace
}  // namespace ov
