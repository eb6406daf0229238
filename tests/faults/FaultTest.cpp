#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "FakeScreenSource.h"
#include "ScriptedTlsServer.h"
#include "SessionFixture.h"
#include "TrustTestCa.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "tiles/OvTiles.h"

// The agent against a server that misbehaves below and above HTTP, during
// registration, polling, frame posts and performance posts. Each case must
// end within the agent's own time limits, show the person the right words,
// and leave no thread or capture behind.

namespace ov::test {
namespace {

using Reply = ScriptedTlsServer::Reply;
using Misstep = ScriptedTlsServer::Misstep;
using Connections = ScriptedTlsServer::Connections;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

const std::string kRegisterPath = "/ktrmm/ov/register";
const std::string kPollPath = "/ktrmm/ov/poll";
const std::string kEndPath = "/ktrmm/ov/end";
const std::string kFramePath = "/ktrmm/ov/frame";
const std::string kPerfPath = "/ktrmm/ov/perf";

const std::string kUnreachable =
    "Could not reach Fernwick IT. Check this computer is online, then try again.";
const std::string kReconnecting = "setStatus: Reconnecting to Fernwick IT…";

// The names of this process's threads, the scripted server's left out.
std::multiset<std::string> agentThreads() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "scripted-tls") names.insert(name);
    }
    closedir(tasks);
    return names;
}

std::string describe(const std::multiset<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += "[" + name + "] ";
    return text;
}

// Waits a moment for threads that are ending; true once only the baseline's are left.
bool settlesTo(const std::multiset<std::string>& baseline) {
    const auto until = Clock::now() + 5s;
    while (agentThreads() != baseline) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <typename Condition>
bool eventually(Condition condition, Ms limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

enum class Fault {
    refused,
    resetOnAccept,
    resetAfterRequest,
    truncated,
    serverErrors,     // 503 after 503, with an error text
    tooManyRequests,  // 429 after 429, with an error text
    redirect,
    oversized,  // a body of 4 MiB
    otherCa,    // a certificate from an authority the agent does not trust
    wrongHost,  // a trusted authority, but for another name
    expired,    // a trusted authority and the right name, but out of date
    dribble,    // a good answer, one byte every millisecond
    silent,     // the request is read and never answered
};

struct Case {
    const char* name;
    Fault fault;
    std::string line;  // what the window shows
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The session controller's fixture with the scripted server in place of the
// fake one. The agent trusts the test CA and the authorities of the wrong-name
// and expired certificates, so those fail for their own reason alone.
class FaultFixture : public SessionFixture {
  protected:
    FaultFixture()
        : scripted_(pki_),
          otherCa_({"localhost"}),
          wrongHost_({"elsewhere.example"}),
          expired_({"localhost"}, TestPki::Validity::expired) {
        const std::string bundle = otherCa_.directory() + "/trusted.pem";
        std::ofstream out(bundle);
        for (const TestPki* pki : {&pki_, &wrongHost_, &expired_})
            out << std::ifstream(pki->caFile()).rdbuf();
        out.close();
        TransportSettings settings;
        settings.caFile = bundle;
        HttpTransport::shared().setSettings(std::move(settings));
    }

    // Makes the scripted server misbehave, for `path` or (below HTTP) for every connection.
    void apply(Fault fault, const std::string& path) {
        switch (fault) {
            case Fault::refused:
                return scripted_.setConnections(Connections::refused);
            case Fault::resetOnAccept:
                return scripted_.setConnections(Connections::reset);
            case Fault::resetAfterRequest:
                return scripted_.reply(path, Reply::fault(Misstep::reset));
            case Fault::truncated:
                return scripted_.reply(path, Reply::fault(Misstep::truncated));
            case Fault::serverErrors:
                return scripted_.reply(
                    path, Reply::json(R"({"ok":false,"error":"Down for maintenance."})", 503));
            case Fault::tooManyRequests:
                return scripted_.reply(path,
                                       Reply::json(R"({"ok":false,"error":"Slow down."})", 429));
            case Fault::redirect:
                return scripted_.reply(path, Reply::redirect("https://elsewhere.example/"));
            case Fault::oversized:
                return scripted_.reply(path, Reply::ofSize(Api::kBodyLimit));
            case Fault::otherCa:
                return scripted_.presentCertificate(otherCa_);
            case Fault::wrongHost:
                return scripted_.presentCertificate(wrongHost_);
            case Fault::expired:
                return scripted_.presentCertificate(expired_);
            case Fault::silent:
                return scripted_.reply(path, Reply::fault(Misstep::silent));
            case Fault::dribble:
                return;  // the case scripts the good answer it dribbles
        }
    }

    // Closes the window as the person would: shutdown, then finish once the
    // window is gone. Answers how long closing took.
    Clock::duration closeSession() {
        const auto begin = Clock::now();
        main_->runSync([this] {
            session_->shutdown();
            session_->finish();
        });
        std::weak_ptr<OvSession> weak = session_;
        session_.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }))
            << "something still owns the session";
        main_->runSync([] {});
        return Clock::now() - begin;
    }

    std::string windowCalls() const {
        std::string text;
        for (const auto& call : ui_->calls()) text += "\n  " + call;
        return text;
    }

    ScriptedTlsServer scripted_;
    TestPki otherCa_;
    TestPki wrongHost_;
    TestPki expired_;
};

const std::string kRegisteredReply =
    R"({"ok":true,"secret":"sec-1","code":"482913057","expires":4102444800,"poll_ms":1000})";

// Registration.

class RegistrationFault : public FaultFixture, public ::testing::WithParamInterface<Case> {};

// curl sends a request again, once, when the kept-alive connection it went out
// on turns out to be dead; a registration, a decision or an end must never
// reach the server twice.
TEST(StateChangingRequests, AreNeverResentWhenTheConnectionIsReset) {
    TestPki pki({"localhost"});
    trustTestCa(pki);
    ScriptedTlsServer server(pki);
    const std::string decidePath = "/ktrmm/ov/decide";
    for (const std::string& path : {kPollPath, kRegisterPath, decidePath, kEndPath})
        server.reply(path, Reply::json(R"({"ok":true})"));
    const Api api(server.baseUrl());
    ASSERT_EQ(api.post(kPollPath).status, 200);  // this thread now keeps a connection open

    // The fixture does make curl resend: a poll on the kept connection is read twice.
    server.replyNext(kPollPath, Reply::fault(Misstep::reset));
    EXPECT_EQ(api.post(kPollPath).status, 200);
    EXPECT_EQ(server.requestsTo(kPollPath), 3u);

    for (const std::string& path : {kRegisterPath, decidePath, kEndPath}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(api.post(kPollPath).status, 200);
        server.replyNext(path, Reply::fault(Misstep::reset));
        EXPECT_EQ(api.postOnce(path).status, 0);
        EXPECT_EQ(server.requestsTo(path), 1u);
    }
}

TEST_P(RegistrationFault, ShowsTheMessageAndLeavesNothingBehind) {
    const Case& c = GetParam();
    const auto baseline = agentThreads();
    scripted_.reply(kRegisterPath, c.fault == Fault::dribble
                                       ? Reply::dribbled(kRegisteredReply, 1ms)
                                       : Reply::json(kRegisteredReply));
    scripted_.reply(kPollPath, Reply::json(R"({"ok":true,"state":"waiting"})"));
    scripted_.reply(kEndPath, Reply::json(R"({"ok":true})"));
    apply(c.fault, kRegisterPath);

    const auto begin = Clock::now();
    start(scripted_.baseUrl());
    ASSERT_TRUE(ui_->waitFor(c.line, 1, 25s)) << "window calls:" << windowCalls();
    EXPECT_LT(Clock::now() - begin, 23s) << "past the registration's time limit";
    if (c.fault == Fault::dribble) {
        EXPECT_TRUE(scripted_.waitForRequests(kPollPath, 1));
    } else {
        EXPECT_TRUE(waitForIdle()) << "a failed registration waits for Try again";
        EXPECT_EQ(scripted_.requestsTo(kPollPath), 0u) << "polled without a registration";
        EXPECT_EQ(ui_->count("showBusy: Getting your code…"), 1u) << "retried on its own";
    }
    EXPECT_LT(closeSession(), 5s);
    EXPECT_TRUE(settlesTo(baseline))
        << "left behind: " << describe(agentThreads()) << " was " << describe(baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RegistrationFault,
    ::testing::Values(
        Case{"Refused", Fault::refused, "showError: " + kUnreachable},
        Case{"ResetOnAccept", Fault::resetOnAccept, "showError: " + kUnreachable},
        Case{"ResetAfterRequest", Fault::resetAfterRequest, "showError: " + kUnreachable},
        Case{"TruncatedBody", Fault::truncated, "showError: " + kUnreachable},
        Case{"ServerErrors", Fault::serverErrors, "showError: Down for maintenance."},
        Case{"TooManyRequests", Fault::tooManyRequests,
             "showError: Too many codes have been asked for from this network. Please wait a few "
             "minutes and try again."},
        Case{"Redirect", Fault::redirect, "showError: Could not get a code (error 302)."},
        Case{"OversizedBody", Fault::oversized, "showError: Could not get a code (error 200)."},
        Case{"OtherAuthority", Fault::otherCa, "showError: " + kUnreachable},
        Case{"WrongHostName", Fault::wrongHost, "showError: " + kUnreachable},
        Case{"ExpiredCertificate", Fault::expired, "showError: " + kUnreachable},
        Case{"ByteAtATime", Fault::dribble, "setCode: 482913057 expires 4102444800"}),
    caseName);

// Closing the window while the server sits on the registration: the request
// is kept for the end's 4 s (a late code would be ended), then abandoned.
TEST_F(FaultFixture, HungRegistrationIsAbandonedWithinTheEndsTimeAfterClosing) {
    const auto baseline = agentThreads();
    scripted_.setConnections(Connections::silent);
    start(scripted_.baseUrl());
    ASSERT_TRUE(ui_->waitFor("showBusy: Getting your code…"));
    std::this_thread::sleep_for(100ms);  // the request is out
    const auto took = closeSession();
    EXPECT_GE(took, 3500ms);
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(settlesTo(baseline)) << "left behind: " << describe(agentThreads());
}

// Polling.

class PollFault : public FaultFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(PollFault, ShowsTheStatusKeepsPollingAndLeavesNothingBehind) {
    const Case& c = GetParam();
    const auto baseline = agentThreads();
    scripted_.reply(kRegisterPath, Reply::json(kRegisteredReply));
    scripted_.reply(kEndPath, Reply::json(R"({"ok":true})"));
    const std::string asking =
        R"({"ok":true,"state":"asking","consent":{"id":"c1","tech":"Milo"}})";
    scripted_.reply(kPollPath, c.fault == Fault::dribble
                                   ? Reply::dribbled(asking, 1ms)
                                   : Reply::json(R"({"ok":true,"state":"waiting"})"));
    start(scripted_.baseUrl());
    ASSERT_TRUE(ui_->waitFor("setCode: 482913057 expires 4102444800"));
    apply(c.fault, kPollPath);

    ASSERT_TRUE(ui_->waitFor(c.line, 1, 25s)) << "window calls:" << windowCalls();
    if (c.fault != Fault::dribble) {
        // Failed polls are retried after 5 s each, with the same secret, and end nothing.
        EXPECT_TRUE(eventually([&] {
            const auto w = waits();
            return std::count(w.begin(), w.end(), std::optional<Ms>(5000)) >= 3;
        })) << "no back-off and retry";
        EXPECT_EQ(ui_->count("showEnded: This session has ended."), 0u);
        EXPECT_EQ(scripted_.requestsTo(kRegisterPath), 1u);
    }
    EXPECT_LT(closeSession(), 5s);
    EXPECT_TRUE(settlesTo(baseline))
        << "left behind: " << describe(agentThreads()) << " was " << describe(baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PollFault,
    ::testing::Values(Case{"Refused", Fault::refused, kReconnecting},
                      Case{"ResetOnAccept", Fault::resetOnAccept, kReconnecting},
                      Case{"ResetAfterRequest", Fault::resetAfterRequest, kReconnecting},
                      Case{"TruncatedBody", Fault::truncated, kReconnecting},
                      Case{"ServerErrors", Fault::serverErrors,
                           "setStatus: Fernwick IT did not answer (error 503). Retrying…"},
                      Case{"TooManyRequests", Fault::tooManyRequests,
                           "setStatus: Fernwick IT did not answer (error 429). Retrying…"},
                      Case{"Redirect", Fault::redirect,
                           "setStatus: Fernwick IT did not answer (error 302). Retrying…"},
                      Case{"OversizedBody", Fault::oversized,
                           "setStatus: Fernwick IT did not answer (error 200). Retrying…"},
                      Case{"OtherAuthority", Fault::otherCa, kReconnecting},
                      Case{"WrongHostName", Fault::wrongHost, kReconnecting},
                      Case{"ExpiredCertificate", Fault::expired, kReconnecting},
                      Case{"ByteAtATime", Fault::dribble, "showAsking: Milo"}),
    caseName);

// A server that takes the poll and never answers: closing the window drops
// the poll at once.
TEST_F(FaultFixture, ClosingDuringAHungPollIsPrompt) {
    const auto baseline = agentThreads();
    scripted_.reply(kRegisterPath, Reply::json(kRegisteredReply));
    scripted_.reply(kEndPath, Reply::json(R"({"ok":true})"));
    scripted_.reply(kPollPath, Reply::fault(Misstep::silent));
    start(scripted_.baseUrl());
    ASSERT_TRUE(scripted_.waitForRequests(kPollPath, 1));
    EXPECT_LT(closeSession(), 1500ms);
    EXPECT_EQ(scripted_.requestsTo(kEndPath), 1u) << "the end was not sent on closing";
    EXPECT_TRUE(settlesTo(baseline)) << "left behind: " << describe(agentThreads());
}

// A reply that keeps trickling in is still cut off at the call's time limit
// (time-out plus 3 s), though each byte restarts the idle time-out.
TEST_F(FaultFixture, TricklingReplyEndsAtTheTimeLimit) {
    scripted_.reply(kPollPath,
                    Reply::dribbled(R"({"ok":true,"pad":")" + std::string(400, 'x') + "\"}", 50ms));
    const auto begin = Clock::now();
    const Api::Result result =
        Api(scripted_.baseUrl()).post(kPollPath, JsonObject::object(), "sec-1", 0.5);
    const auto took = Clock::now() - begin;
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.data);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 5s);
}

// Frame and performance posts: the tile streamer on a screen whose picture
// changes all the time (a fake one unless a test gives another). Time is a
// fake clock moved on by each pause, and each pause lasts a hundredth of its length.
class StreamerFaults : public FaultFixture {
  protected:
    void startStreamer(bool wantPerf = false) {
        scripted_.reply(kFramePath, Reply::json(wantPerf ? R"({"ok":true,"want_perf":true})"
                                                         : R"({"ok":true})"));
        OvTiles::Environment environment;
        environment.screen = source_;
        environment.perfReport = [] { return JsonObject{{"cpu", 1}}; };
        environment.now = [this] {
            return OvTiles::Clock::time_point{} + 1000h + Ms(clockMs_.load());
        };
        environment.pause = [this](Ms duration, std::stop_token stop) {
            clockMs_ += duration.count();
            // The first back-off of a run of failures; no other pause is 500 ms.
            if (duration == OvTiles::kBackOffStep) ++failureRuns_;
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock guard(mutex);
            woken.wait_for(guard, stop, std::max(Ms(1), duration / 100), [] { return false; });
        };
        tiles_ = std::make_unique<OvTiles>(
            Api(scripted_.baseUrl()), "sec-1", "L1", OwnWindows{}, [] { return true; },
            [](const std::vector<JsonObject>&) {}, environment);
        tiles_->start();
        stopPainting_ = false;
        painter_ = std::thread([this] {
            for (std::uint64_t n = 1; !stopPainting_; ++n) {
                paint_(n);
                std::this_thread::sleep_for(2ms);
            }
        });
    }

    // Stops and destroys the streamer; answers how long that took.
    Clock::duration endStreamer() {
        const auto begin = Clock::now();
        tiles_->stop();
        tiles_.reset();
        const auto took = Clock::now() - begin;
        stopPainting_ = true;
        if (painter_.joinable()) painter_.join();
        return took;
    }

    ~StreamerFaults() override {
        if (tiles_) endStreamer();
    }

    std::shared_ptr<FakeScreenSource> screen_ = std::make_shared<FakeScreenSource>();
    std::shared_ptr<ScreenSource> source_ = screen_;
    std::function<void(std::uint64_t)> paint_ = [this](std::uint64_t n) {
        screen_->push(makeFrame(
            256, 128, n, [n](int x, int) { return x < int(n % 256) ? 0xff102030u : 0xffa0b0c0u; }));
    };
    std::atomic<std::int64_t> clockMs_{0};
    std::atomic<int> failureRuns_{0};  // runs of failed exchanges
    std::atomic<bool> stopPainting_{false};
    std::thread painter_;
    std::unique_ptr<OvTiles> tiles_;
};

class FrameFault : public StreamerFaults, public ::testing::WithParamInterface<Case> {};

// Every failed exchange backs off; the 21st in a row ends the loop, which
// lets go of the capture by itself.
TEST_P(FrameFault, TwentyOneFailuresEndTheLoopAndReleaseTheCapture) {
    const Case& c = GetParam();
    const auto baseline = agentThreads();
    startStreamer();
    ASSERT_TRUE(scripted_.waitForRequests(kFramePath, 1));
    apply(c.fault, kFramePath);
    const std::size_t before = scripted_.requestsTo(kFramePath);

    // Twenty-one replies of 4 MiB take a while under the sanitizers.
    ASSERT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }, 60s))
        << "still streaming after " << failureRuns_ << " runs of failures";
    EXPECT_EQ(failureRuns_, 1);
    const bool answered = c.fault != Fault::refused && c.fault != Fault::resetOnAccept &&
                          c.fault != Fault::otherCa && c.fault != Fault::wrongHost &&
                          c.fault != Fault::expired;
    if (answered) {
        // A reset on the connection kept from the last good exchange makes
        // curl send that request once more on a fresh one.
        EXPECT_EQ(scripted_.requestsTo(kFramePath) - before,
                  c.fault == Fault::resetAfterRequest ? 22u : 21u);
    }
    EXPECT_LT(endStreamer(), 1s);
    EXPECT_TRUE(settlesTo(baseline))
        << "left behind: " << describe(agentThreads()) << " was " << describe(baseline);
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameFault,
                         ::testing::Values(Case{"Refused", Fault::refused, ""},
                                           Case{"ResetOnAccept", Fault::resetOnAccept, ""},
                                           Case{"ResetAfterRequest", Fault::resetAfterRequest, ""},
                                           Case{"TruncatedBody", Fault::truncated, ""},
                                           Case{"ServerErrors", Fault::serverErrors, ""},
                                           Case{"TooManyRequests", Fault::tooManyRequests, ""},
                                           Case{"Redirect", Fault::redirect, ""},
                                           Case{"OversizedBody", Fault::oversized, ""},
                                           Case{"OtherAuthority", Fault::otherCa, ""},
                                           Case{"WrongHostName", Fault::wrongHost, ""},
                                           Case{"ExpiredCertificate", Fault::expired, ""}),
                         caseName);

TEST_F(StreamerFaults, StormThenRecoveryResetsTheFailureCount) {
    const auto baseline = agentThreads();
    startStreamer();
    ASSERT_TRUE(scripted_.waitForRequests(kFramePath, 1));
    // Fifteen failures, a success, fifteen more: never 21 in a row.
    const Reply busy = Reply::json(R"({"ok":false})", 503);
    scripted_.replyNext(kFramePath, busy, 15);
    scripted_.replyNext(kFramePath, Reply::json(R"({"ok":true})"));
    scripted_.replyNext(kFramePath, busy, 15);
    ASSERT_TRUE(scripted_.waitForRequests(kFramePath, 1 + 31 + 3, 20s)) << "the loop gave up";
    EXPECT_EQ(screen_->activeSubscriptions(), 1);
    EXPECT_EQ(failureRuns_, 2);
    EXPECT_LT(endStreamer(), 1s);
    EXPECT_TRUE(settlesTo(baseline)) << "left behind: " << describe(agentThreads());
}

TEST_F(StreamerFaults, ByteAtATimeRepliesStillCount) {
    startStreamer();
    scripted_.reply(kFramePath, Reply::dribbled(R"({"ok":true})", 1ms));
    const std::size_t before = scripted_.requestsTo(kFramePath);
    ASSERT_TRUE(scripted_.waitForRequests(kFramePath, before + 3, 20s));
    EXPECT_EQ(failureRuns_, 0);
    EXPECT_EQ(screen_->activeSubscriptions(), 1);
}

// A frame post the server never answers, at the TLS handshake or after the
// request, is cut short by stop().
TEST_F(StreamerFaults, StopEndsAHungFramePostAtOnce) {
    for (const bool atHandshake : {false, true}) {
        SCOPED_TRACE(atHandshake ? "at the handshake" : "after the request");
        const auto baseline = agentThreads();
        const std::size_t sent = scripted_.requestsTo(kFramePath);
        startStreamer();
        ASSERT_TRUE(scripted_.waitForRequests(kFramePath, sent + 1));
        const std::size_t before = scripted_.requestsTo(kFramePath);
        if (atHandshake) {
            scripted_.setConnections(Connections::silent);
        } else {
            scripted_.reply(kFramePath, Reply::fault(Misstep::silent));
            ASSERT_TRUE(scripted_.waitForRequests(kFramePath, before + 1));
        }
        std::this_thread::sleep_for(100ms);  // the post is out
        EXPECT_LT(endStreamer(), 1s);
        EXPECT_EQ(screen_->activeSubscriptions(), 0);
        EXPECT_TRUE(settlesTo(baseline)) << "left behind: " << describe(agentThreads());
        scripted_.setConnections(Connections::serve);
    }
}

// Performance posts fail silently, never hold up the frames, and a hung one
// does not hold up the streamer's end.
class PerfFault : public StreamerFaults, public ::testing::WithParamInterface<Case> {};

TEST_P(PerfFault, FramesGoOnAndTheEndIsPrompt) {
    const Case& c = GetParam();
    const auto baseline = agentThreads();
    apply(c.fault, kPerfPath);
    startStreamer(true);
    // Reports go out one at a time: a hung one holds back the next.
    ASSERT_TRUE(scripted_.waitForRequests(kPerfPath, c.fault == Fault::silent ? 1 : 2, 20s));
    const std::size_t frames = scripted_.requestsTo(kFramePath);
    ASSERT_TRUE(scripted_.waitForRequests(kFramePath, frames + 20, 20s))
        << "frames stalled behind the reports";
    EXPECT_EQ(failureRuns_, 0);
    EXPECT_LT(endStreamer(), 1s);
    EXPECT_TRUE(settlesTo(baseline))
        << "left behind: " << describe(agentThreads()) << " was " << describe(baseline);
}

INSTANTIATE_TEST_SUITE_P(Faults, PerfFault,
                         ::testing::Values(Case{"ResetAfterRequest", Fault::resetAfterRequest, ""},
                                           Case{"TruncatedBody", Fault::truncated, ""},
                                           Case{"ServerErrors", Fault::serverErrors, ""},
                                           Case{"Redirect", Fault::redirect, ""},
                                           Case{"OversizedBody", Fault::oversized, ""},
                                           Case{"NeverAnswered", Fault::silent, ""}),
                         caseName);

// The same on a real X display: the X11 capture, its shared-memory segments
// and its connection to the X server go with the streamer, whether the loop
// gave up on its own or was stopped during a hung post.

// Clients connected to an X display: the server's ends of the connected
// sockets on its socket path (Xvfb here is private to the test).
int xClients(const std::string& display) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    std::ifstream table("/proc/net/unix");
    std::string line;
    int count = 0;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
        if (state == "03" && (name == path || name == "@" + path)) ++count;
    }
    return count;
}

// System V shared-memory segments this process made and still holds.
int ownSharedMemorySegments() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    int count = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, creator = 0;
        std::string perms;
        fields >> key >> id >> perms >> size >> creator;
        if (creator == getpid()) ++count;
    }
    return count;
}

class X11StreamerFaults : public StreamerFaults {
  protected:
    X11StreamerFaults() : desktop_(xvfb_.display()) {
        source_ = makeX11ScreenSource(xvfb_.display());
        if (source_ && desktop_.connected()) {
            const std::uint32_t window = desktop_.window(40, 40, 200, 120, 0x204060);
            paint_ = [this, window](std::uint64_t n) {
                desktop_.fill(window, n % 2 ? 0x204060 : 0x60a040);
            };
        }
    }

    XvfbServer xvfb_;
    XPainter desktop_;
};

TEST_F(X11StreamerFaults, CaptureAndXResourcesGoWithTheStreamer) {
    ASSERT_NE(source_, nullptr) << "no X display";
    ASSERT_TRUE(desktop_.connected());
    for (const bool gaveUp : {true, false}) {
        SCOPED_TRACE(gaveUp ? "the loop gave up after 21 failures" : "stopped during a hung post");
        const auto baseline = agentThreads();
        const int clients = xClients(xvfb_.display());
        const int segments = ownSharedMemorySegments();
        const std::size_t sent = scripted_.requestsTo(kFramePath);
        startStreamer();
        ASSERT_TRUE(scripted_.waitForRequests(kFramePath, sent + 1, 20s));
        EXPECT_EQ(agentThreads().count("KT OV capture"), 1u)
            << "no capture ran: " << describe(agentThreads());
        if (gaveUp) {
            apply(Fault::serverErrors, kFramePath);
            ASSERT_TRUE(eventually([&] { return agentThreads().count("KT OV tiles") == 0; }, 20s));
            EXPECT_EQ(failureRuns_, 1);
        } else {
            const std::size_t before = scripted_.requestsTo(kFramePath);
            apply(Fault::silent, kFramePath);
            ASSERT_TRUE(scripted_.waitForRequests(kFramePath, before + 1));
        }
        EXPECT_LT(endStreamer(), 1s);
        EXPECT_TRUE(settlesTo(baseline)) << "left behind: " << describe(agentThreads());
        EXPECT_TRUE(eventually([&] { return xClients(xvfb_.display()) == clients; }, 2s))
            << xClients(xvfb_.display()) << " X clients, " << clients << " before";
        // The X server lets go of a segment when it handles our detach, a moment later.
        EXPECT_TRUE(eventually([&] { return ownSharedMemorySegments() == segments; }, 2s))
            << ownSharedMemorySegments() << " shared-memory segments, " << segments << " before";
        failureRuns_ = 0;
    }
}

}  // namespace
}  // namespace ov::test
