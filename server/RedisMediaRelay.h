#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MediaRelay.h"
#include "RedisConnection.h"

namespace ov::server {

// Live media in Redis, shared by every server node that names the same
// Redis. Per session (keys "orvela:media:{id}…", each expiring once the
// session's media has been idle for forgetIdle):
//   hash        sequence counter, first kept sequence, picture size, kept
//               bytes, control, the viewer's wishes (whole frame, width,
//               performance wanted until)
//   list kept   the newest whole frame and the tile bundles after it, capped
//               like the in-memory form (bytes and count)
//   list input, list kill   queued for the agent, bounded, drained by
//               whichever node the agent's next frame reaches
//   list perf   the latest reports, trimmed to perfHistory
// Each operation is one server-side script: one round trip, atomic.
// Per engineer, "orvela:audit:<name>": their audit entries, newest first,
// trimmed to auditKept and expiring auditForgetIdle after the last.
//
// A kept bundle or an ended session is appended to the stream
// "orvela:media:events" (trimmed to about kEventsKept entries). Each node reads
// it with short blocking reads on a thread of its own and wakes its held
// viewers; a node that lost Redis resumes after the last entry it saw.
//
// When Redis cannot be reached every operation answers "unreachable"
// (within the endpoint's timeout, at once while a reconnect is held back);
// the next call connects again.
// Thread: as MediaRelay. Owns one reader thread, joined by the destructor.
class RedisMediaRelay final : public MediaRelay {
  public:
    static constexpr int kEventsKept = 10'000;

    RedisMediaRelay(RedisEndpoint endpoint, MediaLimits limits,
                    std::chrono::milliseconds readBlock = std::chrono::milliseconds(250));
    ~RedisMediaRelay() override;
    RedisMediaRelay(const RedisMediaRelay&) = delete;
    RedisMediaRelay& operator=(const RedisMediaRelay&) = delete;

    // Starts the reader; wake is called from its thread.
    void setWake(Wake wake) override;
    std::optional<AgentAsks> agentFrame(const std::string& sessionId, const PostedBundle& bundle,
                                        Time now) override;
    bool endMedia(const std::string& sessionId) override;
    bool agentPerf(const std::string& sessionId, const nlohmann::json& entry, Time now) override;
    ViewerLook look(const std::string& sessionId, std::uint64_t after, int width, bool askFull,
                    Time now) override;
    bool setControl(const std::string& sessionId, bool on, Time now) override;
    QueueOutcome queueInput(const std::string& sessionId, const std::vector<nlohmann::json>& events,
                            Time now) override;
    QueueOutcome queueKill(const std::string& sessionId, int pid, Time now) override;
    PerfView perf(const std::string& sessionId, Time wantedUntil, Time now) override;
    MediaState state(const std::string& sessionId) override;
    bool addAudit(const std::string& engineer, const nlohmann::json& entry, Time now) override;
    std::optional<nlohmann::json> audit(const std::string& engineer, Time now) override;

    // Whether the reader is following the event stream (tests wait for it).
    bool listening() const { return listening_; }

  private:
    struct Script;

    // Runs a script on a pooled connection: its reply, or none when Redis
    // could not be reached or answered an error.
    std::optional<RedisReply> eval(const Script& script, const std::string& sessionId,
                                   std::vector<std::string> args);
    // Runs use on a connection borrowed from the pool.
    std::optional<RedisReply> pooled(
        const std::function<std::optional<RedisReply>(RedisConnection&)>& use);
    void follow();

    const RedisEndpoint endpoint_;
    const MediaLimits limits_;
    const std::chrono::milliseconds readBlock_;
    Wake wake_;  // set before the reader starts

    std::mutex poolLock_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;  // guarded by poolLock_

    std::mutex stopLock_;
    std::condition_variable stopped_;
    bool stopping_ = false;  // guarded by stopLock_
    std::atomic<bool> listening_{false};
    std::thread reader_;
};

}  // namespace ov::server
