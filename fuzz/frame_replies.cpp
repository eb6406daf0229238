// The replies to the agent's frame posts, served over TLS by an in-process
// server to the real tile streamer, which captures from a fake screen. Each
// part of the input is one reply, in order; then the server says "stop".
// Control is never allowed here, so no reply can make the fuzzer end a
// process on this machine (the input path has its own target).
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "FakeScreenSource.h"
#include "FakeSupportServer.h"
#include "FuzzSupport.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "tiles/OvTiles.h"

namespace {

using namespace ov;
using namespace ov::test;

struct Server {
    Server() : pki({"localhost"}), server(pki) {
        trustTestCa(pki);
        server.reply("/ktrmm/ov/perf", ScriptedReply::json({{"ok", true}}));
        server.replyWith("/ktrmm/ov/frame", [this](const RecordedRequest&) {
            std::lock_guard guard(lock);
            if (replies.empty()) return ScriptedReply::json({{"ok", true}, {"stop", true}});
            ScriptedReply reply = ScriptedReply::raw(std::move(replies.front()));
            replies.pop_front();
            return reply;
        });
    }
    TestPki pki;
    FakeSupportServer server;
    std::mutex lock;
    std::deque<std::string> replies;  // guarded by lock
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    {
        std::lock_guard guard(server.lock);
        const std::vector<std::string> parts = fuzz::parts(fuzz::text(data, size), 16);
        server.replies.assign(parts.begin(), parts.end());
    }
    auto screen = std::make_shared<FakeScreenSource>();
    std::atomic<std::int64_t> clockMs{0};
    OvTiles::Environment environment;
    environment.screen = screen;
    environment.now = [&clockMs] {
        return OvTiles::Clock::time_point{} + std::chrono::milliseconds(clockMs.load());
    };
    // Waits pass at once in fake time: backing off after failed replies costs nothing.
    environment.pause = [&clockMs](OvTiles::Milliseconds duration, std::stop_token) {
        clockMs += duration.count();
    };
    environment.perfReport = [] { return JsonObject{{"cores", 2}, {"cpu", 12.5}}; };
    {
        OvTiles tiles(
            Api(server.server.baseUrl()), "sec-1", "live-1", {}, [] { return false; },
            [](const std::vector<JsonObject>&) { fuzz::broken("input passed on without control"); },
            environment);
        tiles.start();
        screen->push(
            makeFrame(300, 200, 1, [](int x, int y) { return 0xff000000u | (x * 7 + y * 13); }));
        // The streamer ends on the server's "stop" once the replies are used up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screen->activeSubscriptions() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        fuzz::require(screen->activeSubscriptions() == 0, "the streamer did not end after stop");
    }
    return 0;
}
