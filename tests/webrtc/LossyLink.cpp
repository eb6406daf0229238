#include "LossyLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace ov::test {

namespace {

int boundUdpSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return -1;
    return ntohs(bound.sin_port);
}

}  // namespace

LossyLink::LossyLink(Shape shape) : shape_(shape) {
    viewerSide_ = boundUdpSocket();
    agentSide_ = boundUdpSocket();
    if (viewerSide_ < 0 || agentSide_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
    viewerPort_ = portOf(viewerSide_);
    thread_ = std::thread([this] { run(); });
}

LossyLink::~LossyLink() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {viewerSide_, agentSide_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

bool LossyLink::forwardTo(const std::string& ipv4, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return false;
    std::lock_guard guard(lock_);
    if (!agent_) agent_ = address;
    return agent_->sin_addr.s_addr == address.sin_addr.s_addr &&
           agent_->sin_port == address.sin_port;
}

LossyLink::Counts LossyLink::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

std::optional<std::string> LossyLink::agentCandidateThroughLink(const std::string& candidate) {
    std::istringstream in(candidate);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 8 || fields[6] != "typ" || fields[7] != "host") return std::nullopt;
    std::string transport = fields[2];
    std::transform(transport.begin(), transport.end(), transport.begin(), ::tolower);
    if (transport != "udp" || !forwardTo(fields[4], std::stoi(fields[5]))) return std::nullopt;
    fields[5] = std::to_string(viewerPort_);
    std::string rewritten;
    for (const auto& field : fields) rewritten += (rewritten.empty() ? "" : " ") + field;
    return rewritten;
}

void LossyLink::run() {
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::optional<sockaddr_in> agent, viewer;
        {
            std::lock_guard guard(lock_);
            agent = agent_;
            viewer = viewer_;
        }
        sendDue(agentSide_, toAgent_, agent ? &*agent : nullptr, now);
        sendDue(viewerSide_, toViewer_, viewer ? &*viewer : nullptr, now);
        Clock::time_point next = now + std::chrono::milliseconds(100);
        for (const Lane* lane : {&toAgent_, &toViewer_})
            if (!lane->inFlight.empty()) next = std::min(next, lane->inFlight.front().due);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        pollfd watched[] = {
            {viewerSide_, POLLIN, 0}, {agentSide_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(watched, 3, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0) return;
        if (watched[2].revents) return;
        if (watched[0].revents & POLLIN) receive(viewerSide_, toAgent_, true);
        if (watched[1].revents & POLLIN) receive(agentSide_, toViewer_, false);
    }
}

void LossyLink::receive(int socket, Lane& lane, bool fromViewer) {
    std::vector<char> bytes(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    for (;;) {
        const ssize_t got = recvfrom(socket, bytes.data(), bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard guard(lock_);
        if (fromViewer) viewer_ = from;
        // The queue drains at the link's rate; what would wait past its limit
        // is dropped at the tail, as a router's full queue does.
        const auto onTheWire = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(got * 8 / (shape_.megabitsPerSecond * 1e6)));
        const Clock::time_point start = std::max(now, lane.drainedAt);
        if (start - now > shape_.queueLimit) {
            ++counts_.overflowed;
            continue;
        }
        lane.drainedAt = start + onTheWire;
        if (std::uniform_real_distribution<double>(0, 1)(random_) < shape_.lossShare) {
            ++counts_.lost;
            continue;
        }
        lane.inFlight.push_back({lane.drainedAt + shape_.oneWayDelay,
                                 std::vector<char>(bytes.begin(), bytes.begin() + got)});
    }
}

void LossyLink::sendDue(int socket, Lane& lane, const sockaddr_in* to, Clock::time_point now) {
    while (!lane.inFlight.empty() && lane.inFlight.front().due <= now) {
        const Datagram& datagram = lane.inFlight.front();
        if (to && sendto(socket, datagram.bytes.data(), datagram.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(to), sizeof *to) >= 0) {
            std::lock_guard guard(lock_);
            ++counts_.forwarded;
        }
        lane.inFlight.pop_front();
    }
}

}  // namespace ov::test
