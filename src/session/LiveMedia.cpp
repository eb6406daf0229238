#include "session/LiveMedia.h"

#include <algorithm>
#include <semaphore>

#include "input/OvInput.h"

namespace ov {
namespace {

// How long after the session goes live an offer is looked out for.
constexpr auto kOfferExpectedWithin = std::chrono::seconds(5);

}  // namespace

LiveMedia::LiveMedia(Context context, std::unique_ptr<OvInput> input)
    : context_(std::move(context)), input_(std::move(input)) {}

LiveMedia::~LiveMedia() {
    stopAll(0);
    teardown_.stop(SerialQueue::Pending::run);  // everything is stopped before the input goes
}

bool LiveMedia::current(std::uint64_t registration) const {
    std::lock_guard guard(lock_);
    return registration == registration_;
}

void LiveMedia::handleLive(const JsonObject& live, std::uint64_t registration) {
    if (!current(registration)) return;
    if (Json::str(live, "id").empty()) {
        // No live-session id: the server holds the media back (no viewer has
        // looked for a while). Nothing is shared until an id comes again.
        stopAll(registration);
        context_.onMain(registration,
                        [tech = context_.tech()](OvUI& ui) { ui.showConnecting(tech); });
        return;
    }
    ensureTiles(live, registration);
    {
        std::lock_guard guard(lock_);
        if (tiles_) tiles_->setEngineerHoldsControl(Json::bool_(live, "control"));
        if (!warmUp_)
            warmUp_ =
                std::make_unique<WorkerThread>("KT OV rtc prep", WorkerThread::kDefaultStackBytes,
                                               [](std::stop_token) { OvStreamer::prepare(); });
    }

    const std::string offer = Json::str(live, "offer");
    if (Json::str(live, "mode") != "webrtc" || offer.empty()) {
        context_.onMain(registration,
                        [tech = context_.tech()](OvUI& ui) { ui.showConnecting(tech); });
        return;
    }
    bool sameOffer = false;
    {
        std::lock_guard guard(lock_);
        offerSeen_ = true;
        sameOffer = streamer_ && currentOffer_ == offer;
    }
    if (sameOffer)
        keepStreaming(live);
    else
        startStreaming(live, offer, registration);
    context_.onMain(registration, [tech = context_.tech()](OvUI& ui) { ui.showLive(tech); });
}

void LiveMedia::ensureTiles(const JsonObject& live, std::uint64_t registration) {
    const std::string id = Json::str(live, "id");
    const std::string secret = context_.secret();
    if (id.empty() || secret.empty() || context_.stop.stop_requested()) return;
    std::shared_ptr<OvTiles> previous;
    {
        std::lock_guard guard(lock_);
        if (registration != registration_ || (tiles_ && tileSessionId_ == id)) return;
        previous = std::move(tiles_);
        tileSessionId_ = id;
    }
    previous.reset();  // stops it and joins its thread, outside the lock

    auto tiles = std::make_shared<OvTiles>(
        *context_.api, secret, id, context_.ownWindows(), context_.allowed,
        [input = input_.get()](const std::vector<JsonObject>& events) {
            if (input) input->apply(decodeInputEvents(events));
        },
        context_.tiles);
    {
        std::lock_guard guard(lock_);
        tiles->setVideoCarriesScreen(videoCarries_);
    }
    tiles->start();
    {
        std::lock_guard guard(lock_);
        // Kept only if no ending or newer id came in while it started.
        if (registration == registration_ && tileSessionId_ == id && !tiles_) {
            tiles->setVideoCarriesScreen(videoCarries_);  // what the streamer said meanwhile
            tiles_ = std::move(tiles);
            liveSince_ = std::chrono::steady_clock::now();
            offerSeen_ = false;
        }
    }
    tiles.reset();  // not kept: stopped here
}

void LiveMedia::startStreaming(const JsonObject& live, const std::string& offer,
                               std::uint64_t registration) {
    stopStreaming();
    {
        std::lock_guard guard(lock_);
        if (registration != registration_) return;
        sessionId_ = Json::str(live, "id");
        currentOffer_ = offer;
    }
    OvStreamer::Options options;
    options.onVideoCarries = [this](bool carries) { videoCarriesScreen(carries); };
    options.onSignalsWaiting = context_.pollNow;
    auto streamer = std::make_shared<OvStreamer>(
        [input = input_.get()](const std::vector<JsonObject>& events) {
            if (input) input->apply(decodeInputEvents(events));
        },
        context_.tiles.screen, context_.clipboard, std::move(options));
    streamer->setOwnWindows(context_.ownWindows());
    streamer->setControlAllowed(Json::bool_(live, "control"));
    if (!streamer->start(live)) {
        // No streamer is kept, so the next "live" reply tries again.
        context_.onMain(registration, [](OvUI& ui) {
            ui.setStatus("Your engineer’s viewer could not be answered. They can try again.");
        });
        return;
    }
    {
        std::lock_guard guard(lock_);
        // Kept only if no ending or newer offer came in while it answered.
        if (registration == registration_ && currentOffer_ == offer && !streamer_) {
            streamer_ = std::move(streamer);
            return;
        }
    }
    streamer->close();
}

void LiveMedia::keepStreaming(const JsonObject& live) {
    const auto streamer = currentStreamer();
    if (!streamer) return;
    auto candidates = live.find("b_ice");
    streamer->applyRemoteIce(candidates != live.end() ? *candidates : JsonObject());
    const bool control = Json::bool_(live, "control");
    // Withdrawn control must not leave a mouse button held down.
    if (streamer->controlAllowed() && !control && input_) input_->releaseAll();
    streamer->setControlAllowed(control);
    // A connection that ended is dropped; the next "live" reply starts anew.
    if (streamer->closed()) stopStreaming();
}

void LiveMedia::videoCarriesScreen(bool carries) {
    std::shared_ptr<OvTiles> tiles;
    {
        std::lock_guard guard(lock_);
        videoCarries_ = carries;
        tiles = tiles_;
    }
    if (tiles) tiles->setVideoCarriesScreen(carries);
}

JsonObject LiveMedia::pollBody() {
    std::shared_ptr<OvStreamer> streamer;
    JsonObject rtc;
    {
        std::lock_guard guard(lock_);
        if (!streamer_) return JsonObject::object();
        streamer = streamer_;
        rtc["session"] = sessionId_;
    }
    const JsonObject drained = streamer->pollRtc();
    if (auto answer = drained.find("answer"); answer != drained.end() && answer->is_string())
        rtc["answer"] = JsonObject{{"type", "answer"}, {"sdp", *answer}}.dump();
    if (auto ice = drained.find("ice"); ice != drained.end()) rtc["ice"] = *ice;
    return JsonObject{{"rtc", std::move(rtc)}};
}

std::shared_ptr<OvStreamer> LiveMedia::currentStreamer() {
    std::lock_guard guard(lock_);
    return streamer_;
}

bool LiveMedia::signalsWaiting() {
    const auto streamer = currentStreamer();
    return streamer && streamer->signalsWaiting();
}

bool LiveMedia::viewerComingUp() {
    {
        std::lock_guard guard(lock_);
        if (tiles_ && !offerSeen_ &&
            std::chrono::steady_clock::now() - liveSince_ < kOfferExpectedWithin)
            return true;
    }
    return videoConnecting();
}

bool LiveMedia::videoConnecting() {
    const auto streamer = currentStreamer();
    return streamer && streamer->connecting();
}

void LiveMedia::stopStreaming() {
    if (input_) input_->releaseAll();
    std::shared_ptr<OvStreamer> streamer;
    {
        std::lock_guard guard(lock_);
        currentOffer_.clear();
        streamer = std::move(streamer_);
    }
    if (streamer) streamer->close();  // outside the lock: it joins the feed thread
}

void LiveMedia::stopAll(std::uint64_t next) {
    std::shared_ptr<OvTiles> tiles;
    std::shared_ptr<OvStreamer> streamer;
    {
        std::lock_guard guard(lock_);
        // Numbers only grow; two endings racing from two threads must not bring an old one back.
        registration_ = std::max(registration_, next);
        tileSessionId_.clear();
        currentOffer_.clear();
        tiles = std::move(tiles_);
        streamer = std::move(streamer_);
    }
    if (!tiles && !streamer) return;
    // No picture, input or clipboard reply goes out from here on; the tile
    // path's input already waits for the person's consent, which has ended.
    if (streamer) streamer->halt();
    // Joining threads and stopping the pipeline takes tens of milliseconds to
    // seconds, and the caller may be the window's thread: that is done behind it.
    teardown_.post(
        [tiles = std::move(tiles), streamer = std::move(streamer), input = input_.get()]() mutable {
            if (streamer) streamer->close();
            streamer.reset();
            if (input) input->releaseAll();
            tiles.reset();  // stops the tile streamer and joins its thread
        });
}

void LiveMedia::finishTeardown() {
    std::binary_semaphore done{0};
    if (teardown_.post([&done] { done.release(); })) done.acquire();
}

}  // namespace ov
