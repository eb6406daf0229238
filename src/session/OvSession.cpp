#include "session/OvSession.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "api/App.h"
#include "input/OvInput.h"
#include "platform/MainThreadCall.h"
#include "platform/Unicode.h"
#include "session/Host.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSessionThreadStack = 1024 * 1024;
constexpr OvSession::Milliseconds kActivePollInterval = 1200ms;
// While the viewer's video comes up (its offer in the first seconds of a live
// session, then the candidates both ways): they travel in the polls, and the
// first picture waits on them.
constexpr OvSession::Milliseconds kComingUpPollInterval = 200ms;
constexpr OvSession::Milliseconds kFailedPollBackOff = 5000ms;
constexpr double kEndTimeoutOnRenewal = 4;
constexpr double kEndTimeoutOnShutdown = 4;
constexpr double kEndTimeoutByPerson = 20;
constexpr auto kEndWaitOnShutdown = 4s;
// The clock counts nanoseconds, so it ends in the year 2262: later expiry
// times are clamped rather than allowed to overflow it.
constexpr std::int64_t kLatestExpiry =
    std::chrono::duration_cast<std::chrono::seconds>(OvUI::TimePoint::max().time_since_epoch())
        .count();

const char* const kEndedMessage = "This session has ended.";

void waitOnSemaphore(std::counting_semaphore<>& wake,
                     std::optional<OvSession::Milliseconds> limit) {
    if (limit)
        (void)wake.try_acquire_for(*limit);
    else
        wake.acquire();
}

int pollIntervalFrom(std::int64_t granted) {
    if (granted <= 0) return 2000;
    return static_cast<int>(std::clamp<std::int64_t>(granted, 1000, 10000));
}

}  // namespace

std::shared_ptr<OvSession> OvSession::create(std::weak_ptr<OvUI> ui, std::string server,
                                             std::shared_ptr<MainDispatcher> main,
                                             Options options) {
    return std::shared_ptr<OvSession>(
        new OvSession(std::move(ui), std::move(server), std::move(main), std::move(options)));
}

OvSession::OvSession(std::weak_ptr<OvUI> ui, std::string server,
                     std::shared_ptr<MainDispatcher> main, Options options)
    : ui_(std::move(ui)), api_(std::move(server)), main_(std::move(main)), options_([&] {
          if (!options.waiter) options.waiter = waitOnSemaphore;
          return std::move(options);
      }()) {
    media_ = std::make_unique<LiveMedia>(
        mediaContext(), options_.makeInput ? options_.makeInput() : std::make_unique<OvInput>());
}

OvSession::~OvSession() {
    {
        std::lock_guard guard(lock_);
        state_ = State::shutDown;
    }
    stopping_.request_stop();
    abandon_.request_stop();
    wake_.release();
    if (thread_) thread_->join();
    requests_.stop(SerialQueue::Pending::drop);
    media_->stopAll(0);
}

LiveMedia::Context OvSession::mediaContext() {
    LiveMedia::Context context;
    context.api = &api_;
    context.secret = [this] {
        std::lock_guard guard(lock_);
        return secret_;
    };
    context.allowed = [this] {
        std::lock_guard guard(lock_);
        return allowedLocked();
    };
    context.tech = [this] { return currentTech(); };
    context.onMain = [this](std::uint64_t registration, std::function<void(OvUI&)> call) {
        onMain(registration, [call = std::move(call)](OvSession&, OvUI& ui) { call(ui); });
    };
    context.ownWindows = [this] { return ownWindows(); };
    context.stop = stopping_.get_token();
    context.tiles = options_.tiles;
    context.clipboard = options_.clipboard;
    context.pollNow = [this] { wake_.release(); };
    return context;
}

void OvSession::start() {
    // The thread uses the controller without owning it: the controller joins
    // the thread before any of its members go.
    thread_.emplace("KT Orvela", kSessionThreadStack, [this](std::stop_token) {
        loop();
        threadDone_.release();
    });
}

OvSession::State OvSession::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool OvSession::running() const { return state() != State::shutDown; }

std::uint64_t OvSession::currentRegistration() const {
    std::lock_guard guard(lock_);
    return registration_;
}

void OvSession::loop() {
    while (running()) iterate();
}

std::string OvSession::endRegistration(State next) {
    std::string oldSecret;
    std::uint64_t registration = 0;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::shutDown) state_ = next;
        oldSecret = std::exchange(secret_, std::string());
        registration = ++registration_;
        pollCut_.request_stop();
    }
    media_->stopAll(registration);
    return oldSecret;
}

void OvSession::iterate() {
    std::string oldSecret;
    std::uint64_t registration = 0;
    bool mustRegister = false;
    {
        std::lock_guard guard(lock_);
        mustRegister = secret_.empty() || state_ == State::newCodeWanted;
        if (mustRegister) {
            oldSecret = std::exchange(secret_, std::string());
            if (state_ != State::shutDown) state_ = State::registering;
        }
        registration = registration_;
    }
    if (mustRegister) {
        // The old code's registration ends before a new one is asked for.
        if (!oldSecret.empty())
            api_.postOnce("/ktrmm/ov/end", JsonObject::object(), oldSecret, kEndTimeoutOnRenewal,
                          abandon_.get_token());
        if (!running() || !registerSession(registration)) {
            if (running()) wait(std::nullopt);
            return;
        }
    }
    if (!running()) return;
    poll();
}

bool OvSession::registerSession(std::uint64_t registration) {
    onMain(registration, [](OvSession&, OvUI& ui) { ui.showBusy("Getting your code…"); });

    const Host& host = Host::current();
    const JsonObject body = {{"host", host.name},
                             {"user", Host::personName()},
                             {"os", host.os},
                             {"version", App::kVersion}};
    // Not abandoned on shutdown: a registration that completes is then ended at once.
    const Api::Result reply =
        api_.postOnce("/ktrmm/ov/register", body, "", 20, abandon_.get_token());

    const auto fail = [&](std::string message) {
        {
            std::lock_guard guard(lock_);
            if (registration_ == registration) state_ = State::registrationFailed;
        }
        onMain(registration, [message](OvSession&, OvUI& ui) { ui.showError(message); });
        return false;
    };
    if (!reply.ok()) {
        if (reply.status == 0)
            return fail("Could not reach " + provider() +
                        ". Check this computer is online, then try again.");
        if (reply.status == 429)
            return fail(
                "Too many codes have been asked for from this network. Please wait a few minutes "
                "and try again.");
        std::string message = reply.data ? Json::str(*reply.data, "error") : "";
        if (message.empty())
            message = "Could not get a code (error " + std::to_string(reply.status) + ").";
        return fail(message);
    }

    const JsonObject& data = *reply.data;
    const std::string secret = Json::str(data, "secret");
    const std::string code = Json::str(data, "code");
    const std::int64_t expires = Json::long_(data, "expires");
    pollMs_ = pollIntervalFrom(Json::int_(data, "poll_ms"));

    if (secret.empty() || graphemeCount(code) < 6)
        return fail(provider() + " sent back an unexpected answer. Please try again.");

    bool stale = false;
    {
        std::lock_guard guard(lock_);
        // Shut down, ended or renewed while the request was out: this
        // registration is no longer wanted, but the server has made it.
        stale = registration_ != registration || state_ == State::shutDown;
        if (!stale) {
            secret_ = secret;
            state_ = State::waiting;
            consentId_.clear();
            answeredConsent_.clear();
            tech_.clear();
        }
    }
    if (stale) {
        api_.postOnce("/ktrmm/ov/end", JsonObject::object(), secret, kEndTimeoutOnShutdown,
                      abandon_.get_token());
        return false;
    }
    std::optional<OvUI::TimePoint> expiry;
    if (expires > 0)
        expiry = OvUI::TimePoint(std::chrono::seconds(std::min(expires, kLatestExpiry)));
    onMain(registration, [code, expiry](OvSession&, OvUI& ui) {
        ui.setCode(code, expiry);
        ui.showWaiting(std::nullopt);
    });
    return true;
}

void OvSession::poll() {
    std::string secret;
    std::uint64_t registration = 0;
    std::stop_source cut;
    {
        std::lock_guard guard(lock_);
        secret = secret_;
        registration = registration_;
        pollCut_ = std::stop_source();
        cut = pollCut_;
    }
    // Ended meanwhile on the main thread: the next iteration registers anew.
    if (secret.empty()) return;

    JsonObject body = media_->pollBody();
    // Live, with nothing of the agent's own to deliver: the server may hold
    // the poll until the engineer changes something (a WebRTC offer above
    // all), up to the live pace; a server that holds none gets the quick
    // polls awaiting the offer. While the video connects the quick polls
    // carry the agent's candidates instead.
    const JsonObject* rtc = Json::objView(body, "rtc");
    const bool delivers = rtc && (rtc->contains("answer") || rtc->contains("ice"));
    if (lastPollLive_ && !delivers && !media_->videoConnecting())
        body["wait_ms"] = kActivePollInterval.count();
    const std::stop_callback onStopping(stopping_.get_token(), [&cut] { cut.request_stop(); });
    const Api::Result reply = api_.post("/ktrmm/ov/poll", body, secret, 20, cut.get_token());
    lastPollLive_ = false;
    if (!running()) return;
    // A reply for a registration that has ended since changes nothing.
    if (currentRegistration() != registration) return;

    if (reply.status == 401 || reply.status == 403 || reply.status == 404) {
        endedByServer(kEndedMessage, registration);
        wait(std::nullopt);
        return;
    }
    if (!reply.ok()) {
        const std::string text = reply.status == 0
                                     ? "Reconnecting to " + provider() + "…"
                                     : provider() + " did not answer (error " +
                                           std::to_string(reply.status) + "). Retrying…";
        onMain(registration, [text](OvSession&, OvUI& ui) { ui.setStatus(text); });
        wait(kFailedPollBackOff);
        return;
    }

    const std::string state = Json::str(*reply.data, "state");
    const bool hot = Json::bool_(*reply.data, "hot");
    if (state == "ended") {
        endedByServer(kEndedMessage, registration);
        wait(std::nullopt);
        return;
    }
    if (state == "asking") considerConsent(*reply.data, registration);
    if (state == "waiting") checkWithdrawal(registration);
    if (state == "live") handleLive(*reply.data, registration);
    lastPollLive_ = state == "live";

    const bool active = hot || state == "asking" || state == "live";
    if (media_->signalsWaiting()) return;  // the viewer waits for them: the next poll goes now
    if (Json::bool_(*reply.data, "held")) return;  // the server waited out the pace already
    if (state == "live" && media_->viewerComingUp())
        wait(kComingUpPollInterval);
    else
        wait(active ? kActivePollInterval : Milliseconds(pollMs_.load()));
}

void OvSession::considerConsent(const JsonObject& reply, std::uint64_t registration) {
    const JsonObject* consent = Json::objView(reply, "consent");
    if (!consent) return;
    const std::string id = Json::str(*consent, "id");
    const std::string tech = Json::str(*consent, "tech");
    bool isNew = false;
    {
        std::lock_guard guard(lock_);
        isNew = registration_ == registration && !id.empty() && id != answeredConsent_ &&
                id != consentId_;
        if (isNew) {
            consentId_ = id;
            tech_ = tech.empty() ? "Your engineer" : tech;
            state_ = State::asking;
        }
    }
    if (!isNew) return;
    // Asked again: what the person allowed before no longer holds, so nothing
    // is shared or injected until they answer.
    media_->stopAll(registration);
    onMain(registration, [](OvSession& self, OvUI& ui) { ui.showAsking(self.currentTech()); });
}

void OvSession::checkWithdrawal(std::uint64_t registration) {
    bool withdrawn = false;
    {
        std::lock_guard guard(lock_);
        withdrawn =
            registration_ == registration && !consentId_.empty() && consentId_ != answeredConsent_;
        if (withdrawn) {
            consentId_.clear();
            state_ = State::withdrawn;
        }
    }
    if (withdrawn) {
        onMain(registration, [](OvSession&, OvUI& ui) {
            ui.showWaiting(
                "Your engineer stopped asking. Give them the code again if you still need help.");
        });
    }
}

void OvSession::handleLive(const JsonObject& reply, std::uint64_t registration) {
    const JsonObject* live = Json::objView(reply, "live");
    if (!live) return;
    bool allowed = false;
    {
        std::lock_guard guard(lock_);
        if (registration_ != registration) return;
        if (const JsonObject* consent = Json::objView(reply, "consent")) {
            const std::string tech = Json::str(*consent, "tech");
            if (!tech.empty()) tech_ = tech;
        }
        allowed = allowedLocked();
        if (allowed) {
            const bool offered =
                Json::str(*live, "mode") == "webrtc" && !Json::str(*live, "offer").empty();
            state_ = offered ? State::live : State::connecting;
        }
    }
    if (allowed) media_->handleLive(*live, registration);
}

OwnWindows OvSession::ownWindows() {
    // The window lives on the main thread. A picture must not go out with it
    // unmasked, so the wait has no practical limit; it ends when the session stops.
    std::weak_ptr<OvUI> ui = ui_;
    const auto own = callOnMainThread(
        *main_,
        [ui] {
            auto window = ui.lock();
            return window ? window->ownWindows() : OwnWindows();
        },
        std::chrono::hours(1), stopping_.get_token());
    return own.value_or(OwnWindows());
}

void OvSession::newCode() {
    std::uint64_t registration = 0;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::shutDown) state_ = State::newCodeWanted;
        // Replies still out for the old code change nothing from now on.
        registration = ++registration_;
        pollCut_.request_stop();
    }
    media_->stopAll(registration);
    wake_.release();
}

void OvSession::decide(bool allow) {
    std::string id;
    std::string secret;
    std::uint64_t registration = 0;
    {
        std::lock_guard guard(lock_);
        // A request is answered at most once, and only within a registration.
        if (consentId_.empty() || secret_.empty() || consentId_ == answeredConsent_) return;
        answeredConsent_ = consentId_;
        id = consentId_;
        secret = secret_;
        registration = registration_;
        state_ = allow ? State::connecting : State::declined;
    }
    requests_.post([this, id, secret, allow] {
        api_.postOnce("/ktrmm/ov/decide", {{"id", id}, {"decision", allow ? "allow" : "deny"}},
                      secret, 20, abandon_.get_token());
        wake_.release();
    });
    if (allow) {
        onMain(registration,
               [](OvSession& self, OvUI& ui) { ui.showConnecting(self.currentTech()); });
    } else {
        media_->stopAll(registration);  // returns at once: the teardown runs behind the window
        onMain(registration, [](OvSession&, OvUI& ui) {
            ui.showWaiting("You said no. Your engineer can ask again.");
        });
    }
}

void OvSession::endByUser() {
    const std::string oldSecret = endRegistration(State::endedByPerson);
    onMain(currentRegistration(),
           [](OvSession&, OvUI& ui) { ui.showEnded("You ended the session."); });
    if (!oldSecret.empty()) sendEnd(oldSecret, kEndTimeoutByPerson);
    wake_.release();
}

void OvSession::shutdown() {
    if (state() == State::shutDown) return;
    {
        std::lock_guard guard(lock_);
        state_ = State::shutDown;
    }
    shutdownAt_ = std::chrono::steady_clock::now();
    const std::string oldSecret = endRegistration(State::shutDown);
    if (!oldSecret.empty()) sendEnd(oldSecret, kEndTimeoutOnShutdown);
    stopping_.request_stop();  // a poll in flight is dropped at once
    wake_.release();
}

void OvSession::finish() {
    if (finished_) return;
    finished_ = true;
    shutdown();
    const auto deadline = shutdownAt_ + kEndWaitOnShutdown;
    if (thread_) {
        if (!threadDone_.try_acquire_until(deadline)) abandon_.request_stop();
        thread_->join();
    }
    std::binary_semaphore drained{0};
    if (requests_.post([&drained] { drained.release(); }) && !drained.try_acquire_until(deadline))
        abandon_.request_stop();
    requests_.stop(SerialQueue::Pending::run);
}

void OvSession::sendEnd(std::string secret, double timeout) {
    requests_.post([this, secret = std::move(secret), timeout] {
        api_.postOnce("/ktrmm/ov/end", JsonObject::object(), secret, timeout, abandon_.get_token());
    });
}

void OvSession::endedByServer(const std::string& message, std::uint64_t registration) {
    if (currentRegistration() != registration) return;
    endRegistration(State::endedByServer);
    onMain(currentRegistration(), [message](OvSession&, OvUI& ui) { ui.showEnded(message); });
}

void OvSession::wait(std::optional<Milliseconds> limit) { options_.waiter(wake_, limit); }

void OvSession::onMain(std::uint64_t registration, std::function<void(OvSession&, OvUI&)> call) {
    std::weak_ptr<OvSession> weak = weak_from_this();
    main_->post([weak, registration, call = std::move(call)] {
        auto self = weak.lock();
        if (!self || self->currentRegistration() != registration) return;
        auto ui = self->ui_.lock();
        if (!ui) return;
        call(*self, *ui);
    });
}

std::string OvSession::provider() const {
    return options_.company.empty() ? "your IT provider" : options_.company;
}

std::string OvSession::currentTech() const {
    std::lock_guard guard(lock_);
    return tech_;
}

}  // namespace ov
