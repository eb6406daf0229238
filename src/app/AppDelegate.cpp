#include "app/AppDelegate.h"

#include <QTimer>

#include "brand/OvBrand.h"
#include "capture/ScreenSource.h"
#include "perf/OvPerf.h"
#include "platform/DesktopSession.h"
#include "session/OvSession.h"
#include "ui/OvTheme.h"
#include "ui/OvWindow.h"
#include "ui/QtMainDispatcher.h"
#include "webrtc/QtClipboard.h"
#include "webrtc/wayland/DataControlClipboard.h"

namespace ov {

namespace {

// On Wayland, Qt reaches the clipboard only while our window has the focus;
// where the compositor offers data-control (wlroots), that needs none.
std::shared_ptr<Clipboard> sessionClipboard(const std::shared_ptr<MainDispatcher>& main) {
    if (currentDesktopSession() == DesktopSession::wayland) {
        if (auto dataControl = DataControlClipboard::connect()) return dataControl;
    }
    return std::make_shared<QtClipboard>(main);
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Hooks hooks) {
    if (!hooks.main) hooks.main = std::make_shared<QtMainDispatcher>();
    if (!hooks.resolve) hooks.resolve = [](std::stop_token stop) { return OvBrand::resolve(stop); };
    if (!hooks.makeSession) {
        hooks.makeSession = [main = hooks.main](const std::shared_ptr<OvWindow>& window,
                                                const OvBrand& brand) {
            OvSession::Options options;
            options.company = brand.company;
            options.clipboard = sessionClipboard(main);
            // The process's one screen source and sampler, for both streamers.
            options.tiles.screen = ScreenSource::shared();
            options.tiles.perfReport = [] { return OvPerf::shared().sample(); };
            auto session = OvSession::create(window, brand.server, main, std::move(options));
            return Session{session, [session] { session->start(); },
                           [session] { session->finish(); }};
        };
    }
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(hooks)));
}

AppDelegate::AppDelegate(Hooks hooks) : hooks_(std::move(hooks)) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::wantsUiTest(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (argument == "--ui-test") return true;
    return false;
}

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& arguments) {
    // An X11 program is an ordinary application with a taskbar entry from the
    // start; there is no activation policy to set.
    if (wantsUiTest(arguments)) {
        runUiTest();
        return;
    }
    win = OvWindow::create();
    win->show();

    // The hand-back holds the delegate weakly: a result that arrives after the
    // window has gone does nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto resolve = hooks_.resolve;
    auto main = hooks_.main;
    auto work = [weak, resolve, main](std::stop_token stop) {
        OvBrand::Resolution resolution = resolve(stop);
        main->post([weak, resolution = std::move(resolution)] {
            auto self = weak.lock();
            if (!self || !self->win) return;
            self->resolved(resolution);
        });
    };
    if (hooks_.inBackground)
        hooks_.inBackground([work] { work({}); });
    else
        launch_.emplace("KT OV launch", WorkerThread::kDefaultStackBytes, work);
}

void AppDelegate::applicationWillTerminate() {
    if (launch_) {
        launch_->requestStop();
        launch_->join();
    }
    if (finishSession_) finishSession_();
}

void AppDelegate::resolved(const OvBrand::Resolution& resolution) {
    win->applyBrand(resolution.brand);
    if (resolution.refusal) {
        win->showStopped(*resolution.refusal);
        return;
    }
    Session made = hooks_.makeSession(win, resolution.brand);
    session = made.controls;
    win->session = made.controls;
    finishSession_ = made.finish;
    if (made.start) made.start();
}

bool AppDelegate::demoRunning() const { return demoTimer_ && demoTimer_->isActive(); }

void AppDelegate::runUiTest(std::chrono::milliseconds stepInterval) {
    win = OvWindow::create(OvTheme::sampleBrand());
    win->show();

    // The steps hold the window strongly for as long as the timer runs.
    const std::shared_ptr<OvWindow> w = win;
    const std::string tech = "Milo Brenmoor";
    const std::vector<std::function<void()>> steps = {
        [w] {
            w->setCode("482913057", std::chrono::system_clock::now() + std::chrono::seconds(1200));
            w->showWaiting(std::nullopt);
        },
        [w, tech] { w->showAsking(tech); },
        [w, tech] { w->showConnecting(tech); },
        [w, tech] { w->showLive(tech); },
        [w] { w->showEnded("This session has ended."); },
        [w] {
            w->showError(
                "Could not reach Fernwick IT. Check this computer is online, then try again.");
        },
    };
    steps[0]();
    demoTimer_ = std::make_unique<QTimer>();
    demoTimer_->setInterval(int(stepInterval.count()));
    QTimer* timer = demoTimer_.get();
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, steps, count = std::size_t(0)]() mutable {
                         ++count;
                         if (count >= steps.size()) {
                             timer->stop();
                             return;
                         }
                         steps[count]();
                     });
    demoTimer_->start();
}

}  // namespace ov
