#include "BrowserHarness.h"

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "LossyLink.h"
#include "ViewedDesktop.h"

namespace ov::test {

namespace {

std::string pageText() {
    std::ifstream file(ORVELA_WEBRTC_BROWSER_DIR "/page.html");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

double wallClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The session description's text without its "a=candidate" lines.
std::string withoutCandidates(const std::string& sdp) {
    std::string kept;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("a=candidate", 0) != 0) kept += line + "\n";
    return kept;
}

}  // namespace

BrowserHarness::BrowserHarness(MakeStreamer make, ViewedDesktop& desktop)
    : make_(std::move(make)), desktop_(desktop), server_(std::make_unique<httplib::Server>()) {
    route();
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) listener_ = std::thread([this] { server_->listen_after_bind(); });
}

BrowserHarness::~BrowserHarness() {
    server_->stop();
    if (listener_.joinable()) listener_.join();
    std::lock_guard guard(sessionLock_);
    streamer_.reset();
}

std::string BrowserHarness::baseUrl() const {
    return port_ > 0 ? "http://127.0.0.1:" + std::to_string(port_) : "";
}

std::vector<JsonObject> BrowserHarness::inputs() const {
    std::lock_guard guard(recordLock_);
    return inputs_;
}

std::optional<std::chrono::steady_clock::time_point> BrowserHarness::offerArrived() const {
    std::lock_guard guard(recordLock_);
    return offerArrived_;
}

void BrowserHarness::onStripes(std::function<void(int step)> hook) {
    std::lock_guard guard(paintLock_);
    stripesHook_ = std::move(hook);
}

void BrowserHarness::withStreamer(const std::function<void(OvStreamer*)>& work) {
    std::lock_guard guard(sessionLock_);
    work(streamer_.get());
}

void BrowserHarness::routeThrough(LossyLink& link) {
    std::lock_guard guard(sessionLock_);
    link_ = &link;
}

JsonObject BrowserHarness::throughLink(const JsonObject& candidates) {
    JsonObject kept = JsonObject::array();
    for (JsonObject candidate : candidates)
        if (auto line =
                link_->agentCandidateThroughLink(candidate["candidate"].get<std::string>())) {
            candidate["candidate"] = *line;
            kept.push_back(candidate);
        }
    return kept;
}

void BrowserHarness::route() {
    using httplib::Request;
    using httplib::Response;
    server_->Get("/",
                 [](const Request&, Response& res) { res.set_content(pageText(), "text/html"); });
    server_->Post("/offer", [this](const Request& req, Response& res) {
        {
            std::lock_guard guard(recordLock_);
            offerArrived_ = std::chrono::steady_clock::now();
        }
        JsonObject live = Json::parse(req.body);
        std::lock_guard guard(sessionLock_);
        if (link_) {
            JsonObject offer = Json::parse(live["offer"].get<std::string>());
            offer["sdp"] = withoutCandidates(offer["sdp"].get<std::string>());
            live["offer"] = offer.dump();
            live["b_ice"] = JsonObject::array();
        }
        streamer_.reset();
        streamer_ = make_([this](const std::vector<JsonObject>& events) {
            std::lock_guard record(recordLock_);
            inputs_.insert(inputs_.end(), events.begin(), events.end());
        });
        streamer_->setControlAllowed(controlAllowed_);
        const bool answered = streamer_->start(live);
        res.set_content(JsonObject{{"ok", answered}}.dump(), "application/json");
    });
    server_->Post("/ice", [this](const Request& req, Response& res) {
        std::lock_guard guard(sessionLock_);
        if (streamer_ && !link_) streamer_->applyRemoteIce(Json::parse(req.body));
        res.set_content("{}", "application/json");
    });
    server_->Get("/poll", [this](const Request&, Response& res) {
        std::lock_guard guard(sessionLock_);
        JsonObject rtc = JsonObject::object();
        if (streamer_) {
            const JsonObject drained = streamer_->pollRtc();
            if (drained.contains("answer")) {
                const std::string sdp = drained["answer"].get<std::string>();
                rtc["answer"] =
                    JsonObject{{"type", "answer"}, {"sdp", link_ ? withoutCandidates(sdp) : sdp}}
                        .dump();
            }
            if (drained.contains("ice"))
                rtc["ice"] = link_ ? throughLink(drained["ice"]) : drained["ice"];
            rtc["closed"] = streamer_->closed();
        }
        res.set_content(rtc.dump(), "application/json");
    });
    server_->Post("/control", [this](const Request& req, Response& res) {
        std::lock_guard guard(sessionLock_);
        controlAllowed_ = req.get_param_value("allowed") == "1";
        if (streamer_) streamer_->setControlAllowed(controlAllowed_);
        res.set_content("{}", "application/json");
    });
    // What the session does the moment the person's consent ends.
    server_->Post("/halt", [this](const Request&, Response& res) {
        std::lock_guard guard(sessionLock_);
        if (streamer_) streamer_->halt();
        res.set_content("{}", "application/json");
    });
    server_->Post("/draw", [this](const Request& req, Response& res) {
        std::lock_guard guard(paintLock_);
        const double at = wallClockMs();
        desktop_.fillScreen(
            static_cast<std::uint32_t>(std::stoul(req.get_param_value("rgb"), nullptr, 16)));
        res.set_content(JsonObject{{"at", at}}.dump(), "application/json");
    });
    server_->Post("/stripes", [this](const Request& req, Response& res) {
        std::lock_guard guard(paintLock_);
        const int step = std::stoi(req.get_param_value("step"));
        desktop_.stripes(step);
        if (stripesHook_) stripesHook_(step);
        res.set_content("{}", "application/json");
    });
    server_->Get("/pointer", [this](const Request&, Response& res) {
        std::lock_guard guard(paintLock_);
        const auto [x, y] = desktop_.pointer();
        res.set_content(JsonObject{{"x", x}, {"y", y}}.dump(), "application/json");
    });
    server_->Get("/inputs", [this](const Request&, Response& res) {
        res.set_content(JsonObject(inputs()).dump(), "application/json");
    });
}

JsonObject runBrowserScenario(const std::string& baseUrl, const std::string& scenario,
                              const std::string& logPath) {
    const std::string resultPath = logPath + ".result.json";
    std::remove(resultPath.c_str());
    ChildProcess node(
        {"/usr/bin/node", ORVELA_WEBRTC_BROWSER_DIR "/drive.js", baseUrl, scenario, resultPath},
        {"NODE_PATH=" ORVELA_E2E_NODE_MODULES}, logPath);
    const auto status = node.waitExit(std::chrono::seconds(150));
    JsonObject result = Json::parse(readFileText(resultPath));
    if (!result.is_object())
        return {{"error", "no result from the browser (exit " +
                              (status ? std::to_string(*status) : "none") +
                              "): " + readFileText(logPath)}};
    return result;
}

}  // namespace ov::test
