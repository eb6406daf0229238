#include "session/OvSession.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "api/App.h"
#include "platform/NamedThread.h"
#include "platform/Unicode.h"
#include "session/Host.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t sessionThreadStack = 1024 * 1024;
constexpr OvSession::Milliseconds activePollInterval = 1200ms;
constexpr OvSession::Milliseconds failedPollBackOff = 5000ms;
constexpr double endTimeoutOnRenewal = 4;
constexpr double endTimeoutOnShutdown = 4;
// The clock counts nanoseconds, so it ends in the year 2262: later expiry
// times are clamped rather than allowed to overflow it.
constexpr std::int64_t latestExpiry =
    std::chrono::duration_cast<std::chrono::seconds>(OvUI::TimePoint::max().time_since_epoch()).count();

const char* const endedMessage = "This session has ended.";

void waitOnSemaphore(std::counting_semaphore<>& wake, std::optional<OvSession::Milliseconds> limit) {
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
                                             std::shared_ptr<MainDispatcher> main, Options options) {
    return std::shared_ptr<OvSession>(
        new OvSession(std::move(ui), std::move(server), std::move(main), std::move(options)));
}

OvSession::OvSession(std::weak_ptr<OvUI> ui, std::string server, std::shared_ptr<MainDispatcher> main,
                     Options options)
    : ui_(std::move(ui)), api_(std::move(server)), main_(std::move(main)), options_([&] {
          if (!options.waiter) options.waiter = waitOnSemaphore;
          return std::move(options);
      }()) {}

void OvSession::start() {
    std::weak_ptr<OvSession> weak = weak_from_this();
    startNamedThread("KT Orvela", sessionThreadStack, [weak] {
        // Held for as long as the thread runs; a controller already gone ends it at once.
        if (auto self = weak.lock()) self->loop();
    });
}

void OvSession::loop() {
    while (running_) iterate();
}

void OvSession::iterate() {
    std::string oldSecret;
    bool mustRegister = false;
    {
        std::lock_guard guard(lock_);
        mustRegister = secret_.empty() || wantNewCode_;
        if (mustRegister) {
            wantNewCode_ = false;
            oldSecret = std::exchange(secret_, std::string());
        }
    }
    if (mustRegister) {
        if (!oldSecret.empty()) {
            {
                std::lock_guard guard(lock_);
                allowed_ = false;
            }
            api_.post("/ktrmm/ov/end", JsonObject::object(), oldSecret, endTimeoutOnRenewal);
        }
        if (!registerSession()) {
            wait(std::nullopt);
            return;
        }
    }
    if (!running_) return;
    poll();
}

bool OvSession::registerSession() {
    onMain([](OvSession&, OvUI& ui) { ui.showBusy("Getting your code…"); });

    const Host& host = Host::current();
    const JsonObject body = {
        {"host", host.name}, {"user", Host::personName()}, {"os", host.os}, {"version", App::version}};
    const Api::Result reply = api_.post("/ktrmm/ov/register", body);

    if (!reply.ok()) {
        std::string message;
        if (reply.status == 0) {
            message = "Could not reach " + provider() + ". Check this computer is online, then try again.";
        } else if (reply.status == 429) {
            message = "Too many codes have been asked for from this network. Please wait a few minutes and try again.";
        } else {
            message = reply.data ? Json::str(*reply.data, "error") : "";
            if (message.empty())
                message = "Could not get a code (error " + std::to_string(reply.status) + ").";
        }
        onMain([message](OvSession&, OvUI& ui) { ui.showError(message); });
        return false;
    }

    const JsonObject& data = *reply.data;
    const std::string secret = Json::str(data, "secret");
    const std::string code = Json::str(data, "code");
    const std::int64_t expires = Json::long_(data, "expires");
    pollMs_ = pollIntervalFrom(Json::int_(data, "poll_ms"));

    if (secret.empty() || graphemeCount(code) < 6) {
        const std::string message = provider() + " sent back an unexpected answer. Please try again.";
        onMain([message](OvSession&, OvUI& ui) { ui.showError(message); });
        return false;
    }

    {
        std::lock_guard guard(lock_);
        secret_ = secret;
        allowed_ = false;
        consentId_.clear();
        answeredConsent_.clear();
        tech_.clear();
        currentOffer_.clear();
        sessionId_.clear();
    }
    std::optional<OvUI::TimePoint> expiry;
    if (expires > 0)
        expiry = OvUI::TimePoint(std::chrono::seconds(std::min(expires, latestExpiry)));
    onMain([code, expiry](OvSession&, OvUI& ui) {
        ui.setCode(code, expiry);
        ui.showWaiting(std::nullopt);
    });
    return true;
}

void OvSession::poll() {
    if (!running_) return;
    std::string secret;
    {
        std::lock_guard guard(lock_);
        secret = secret_;
    }
    // Ended meanwhile on the main thread: the next iteration registers anew.
    if (secret.empty()) return;

    const Api::Result reply = api_.post("/ktrmm/ov/poll", JsonObject::object(), secret);
    if (!running_) return;

    if (reply.status == 401 || reply.status == 403 || reply.status == 404) {
        endedByServer(endedMessage);
        wait(std::nullopt);
        return;
    }
    if (!reply.ok()) {
        const std::string text =
            reply.status == 0
                ? "Reconnecting to " + provider() + "…"
                : provider() + " did not answer (error " + std::to_string(reply.status) + "). Retrying…";
        onMain([text](OvSession&, OvUI& ui) { ui.setStatus(text); });
        wait(failedPollBackOff);
        return;
    }

    const std::string state = Json::str(*reply.data, "state");
    const bool hot = Json::bool_(*reply.data, "hot");
    if (state == "ended") {
        endedByServer(endedMessage);
        wait(std::nullopt);
        return;
    }
    if (state == "asking") considerConsent(*reply.data);
    if (state == "waiting") checkWithdrawal();

    const bool active = hot || state == "asking" || state == "live";
    wait(active ? activePollInterval : Milliseconds(pollMs_.load()));
}

void OvSession::considerConsent(const JsonObject& reply) {
    const std::optional<JsonObject> consent = Json::obj(reply, "consent");
    if (!consent) return;
    const std::string id = Json::str(*consent, "id");
    const std::string tech = Json::str(*consent, "tech");
    bool isNew = false;
    {
        std::lock_guard guard(lock_);
        isNew = !id.empty() && id != answeredConsent_ && id != consentId_;
        if (isNew) {
            consentId_ = id;
            allowed_ = false;
            tech_ = tech.empty() ? "Your engineer" : tech;
        }
    }
    if (isNew) onMain([](OvSession& self, OvUI& ui) { ui.showAsking(self.currentTech()); });
}

void OvSession::checkWithdrawal() {
    bool withdrawn = false;
    {
        std::lock_guard guard(lock_);
        withdrawn = !consentId_.empty() && consentId_ != answeredConsent_;
        if (withdrawn) consentId_.clear();
    }
    if (withdrawn) {
        onMain([](OvSession&, OvUI& ui) {
            ui.showWaiting("Your engineer stopped asking. Give them the code again if you still need help.");
        });
    }
}

void OvSession::newCode() {
    {
        std::lock_guard guard(lock_);
        wantNewCode_ = true;
    }
    wake_.release();
}

void OvSession::decide(bool allow) {
    std::string id;
    std::string secret;
    {
        std::lock_guard guard(lock_);
        // A request is answered at most once, and only within a registration.
        if (consentId_.empty() || secret_.empty() || consentId_ == answeredConsent_) return;
        answeredConsent_ = consentId_;
        allowed_ = allow;
        id = consentId_;
        secret = secret_;
    }
    inBackground([id, secret, allow](OvSession& self) {
        self.api_.post("/ktrmm/ov/decide", {{"id", id}, {"decision", allow ? "allow" : "deny"}}, secret);
        self.wake_.release();
    });
    if (allow) {
        onMain([](OvSession& self, OvUI& ui) { ui.showConnecting(self.currentTech()); });
    } else {
        onMain([](OvSession&, OvUI& ui) { ui.showWaiting("You said no. Your engineer can ask again."); });
    }
}

void OvSession::endByUser() {
    std::string oldSecret;
    {
        std::lock_guard guard(lock_);
        allowed_ = false;
        oldSecret = std::exchange(secret_, std::string());
    }
    onMain([](OvSession&, OvUI& ui) { ui.showEnded("You ended the session."); });
    if (!oldSecret.empty()) {
        inBackground([oldSecret](OvSession& self) {
            self.api_.post("/ktrmm/ov/end", JsonObject::object(), oldSecret);
        });
    }
    wake_.release();
}

void OvSession::shutdown() {
    running_ = false;
    std::string oldSecret;
    {
        std::lock_guard guard(lock_);
        oldSecret = std::exchange(secret_, std::string());
    }
    // On the calling thread, so the server hears of it before the program quits.
    if (!oldSecret.empty())
        api_.post("/ktrmm/ov/end", JsonObject::object(), oldSecret, endTimeoutOnShutdown);
    wake_.release();
}

void OvSession::endedByServer(const std::string& message) {
    {
        std::lock_guard guard(lock_);
        secret_.clear();
        allowed_ = false;
    }
    onMain([message](OvSession&, OvUI& ui) { ui.showEnded(message); });
}

void OvSession::wait(std::optional<Milliseconds> limit) { options_.waiter(wake_, limit); }

void OvSession::onMain(std::function<void(OvSession&, OvUI&)> call) {
    std::weak_ptr<OvSession> weak = weak_from_this();
    main_->post([weak, call = std::move(call)] {
        auto self = weak.lock();
        if (!self) return;
        auto ui = self->ui_.lock();
        if (!ui) return;
        call(*self, *ui);
    });
}

void OvSession::inBackground(std::function<void(OvSession&)> task) {
    std::weak_ptr<OvSession> weak = weak_from_this();
    std::thread([weak, task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    }).detach();
}

std::string OvSession::provider() const {
    const std::string company = options_.company ? options_.company() : "";
    return company.empty() ? "your IT provider" : company;
}

std::string OvSession::currentTech() const {
    std::lock_guard guard(lock_);
    return tech_;
}

}  // namespace ov
