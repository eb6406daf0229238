#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

// A slow, lossy path between the viewer and the agent for one UDP flow, in
// user space (the test machines' kernels have no netem): datagrams the
// viewer sends to the link's port go on to the agent's address, and the
// agent's replies go back to the viewer, each direction through a queue
// drained at a fixed rate (dropping what would wait longer than the queue's
// limit), a fixed delay and a random loss. The viewer learns the link's port
// in place of the agent's candidate; the agent learns the viewer only as the
// link's other socket (a peer-reflexive candidate).
class LossyLink {
  public:
    struct Shape {
        double megabitsPerSecond = 4;
        std::chrono::milliseconds oneWayDelay{25};
        double lossShare = 0.01;
        std::chrono::milliseconds queueLimit{50};
    };
    struct Counts {
        std::uint64_t forwarded = 0, lost = 0, overflowed = 0;
    };

    explicit LossyLink(Shape shape);
    ~LossyLink();
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;

    // The UDP port the viewer is to send to, or -1 when the sockets failed.
    int viewerPort() const { return viewerPort_; }
    // Where the viewer's datagrams go on to; the first call wins. Answers
    // whether this address is the one the link forwards to.
    bool forwardTo(const std::string& ipv4, int port);
    Counts counts() const;
    // Rewrites a "candidate:" line of the agent's: the first UDP host
    // candidate becomes the link's port (and the link forwards to it); any
    // other answers none, so the viewer reaches the agent only through the link.
    std::optional<std::string> agentCandidateThroughLink(const std::string& candidate);

  private:
    using Clock = std::chrono::steady_clock;
    struct Datagram {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    // One direction: its queue's drain and the datagrams on their way.
    struct Lane {
        Clock::time_point drainedAt;
        std::deque<Datagram> inFlight;
    };

    void run();
    void receive(int socket, Lane& lane, bool fromViewer);
    void sendDue(int socket, Lane& lane, const sockaddr_in* to, Clock::time_point now);

    const Shape shape_;
    int viewerSide_ = -1;  // the socket the viewer sends to
    int agentSide_ = -1;   // the socket the agent sees as the viewer
    int viewerPort_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends run()

    mutable std::mutex lock_;
    std::optional<sockaddr_in> agent_;   // guarded by lock_
    std::optional<sockaddr_in> viewer_;  // the viewer's last source; guarded by lock_
    Counts counts_;                      // guarded by lock_

    Lane toAgent_, toViewer_;  // run()'s own
    std::mt19937 random_{20261217};
    std::thread thread_;
};

}  // namespace ov::test
