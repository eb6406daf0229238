#include "session/LiveMedia.h"

#include <algorithm>

#include "input/OvInput.h"

namespace ov {

LiveMedia::LiveMedia(Context context, std::unique_ptr<OvInput> input)
    : context_(std::move(context)), input_(std::move(input)) {}

LiveMedia::~LiveMedia() { stopAll(0); }

bool LiveMedia::current(std::uint64_t registration) const {
    std::lock_guard guard(lock_);
    return registration == registration_;
}

void LiveMedia::handleLive(const JsonObject& live, std::uint64_t registration) {
    if (!current(registration)) return;
    ensureTiles(live, registration);

    const std::string offer = Json::str(live, "offer");
    if (Json::str(live, "mode") != "webrtc" || offer.empty()) {
        context_.onMain(registration, [tech = context_.tech()](OvUI& ui) { ui.showConnecting(tech); });
        return;
    }
    startStreaming(live, offer, registration);
    context_.onMain(registration, [tech = context_.tech()](OvUI& ui) { ui.showLive(tech); });
}

void LiveMedia::ensureTiles(const JsonObject& live, std::uint64_t registration) {
    const std::string id = Json::str(live, "id");
    const std::string secret = context_.secret();
    if (id.empty() || secret.empty() || context_.stop.stop_requested()) return;
    std::unique_ptr<OvTiles> previous;
    {
        std::lock_guard guard(lock_);
        if (registration != registration_ || (tiles_ && tileSessionId_ == id)) return;
        previous = std::move(tiles_);
        tileSessionId_ = id;
    }
    previous.reset();  // stops it and joins its thread, outside the lock

    auto tiles = std::make_unique<OvTiles>(
        *context_.api, secret, id, context_.ownWindowNumbers(), context_.allowed,
        [input = input_.get()](const std::vector<JsonObject>& events) {
            if (input) input->apply(events);
        },
        context_.tiles);
    tiles->start();
    {
        std::lock_guard guard(lock_);
        // Kept only if no ending or newer id came in while it started.
        if (registration == registration_ && tileSessionId_ == id && !tiles_)
            tiles_ = std::move(tiles);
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
    // Until the WebRTC streamer is built in, no offer can be answered; the next
    // "live" reply tries again, as after any failed start.
    context_.onMain(registration, [](OvUI& ui) {
        ui.setStatus("Your engineer’s viewer could not be answered. They can try again.");
    });
}

JsonObject LiveMedia::pollBody() { return JsonObject::object(); }

void LiveMedia::stopStreaming() {
    if (input_) input_->releaseAll();
    std::lock_guard guard(lock_);
    currentOffer_.clear();
}

void LiveMedia::stopAll(std::uint64_t next) {
    stopStreaming();
    std::unique_ptr<OvTiles> tiles;
    {
        std::lock_guard guard(lock_);
        // Numbers only grow; two endings racing from two threads must not bring an old one back.
        registration_ = std::max(registration_, next);
        tileSessionId_.clear();
        tiles = std::move(tiles_);
    }
    tiles.reset();  // stops the tile streamer and joins its thread, outside the lock
}

}  // namespace ov
