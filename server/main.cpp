// orvela-server: the reference support server. See --help.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AccountCommand.h"
#include "AgentPackage.h"
#include "ConfigFile.h"
#include "EngineerAccounts.h"
#include "MemoryStore.h"
#include "RedisMediaRelay.h"
#include "RedisStore.h"
#include "ServerSettings.h"
#include "SupportServer.h"
#include "SystemdNotify.h"

namespace {

// Every connection is a descriptor: take the whole allowance the system gives.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Not ready, no new connections, held long polls answered; then waits for
// the requests in flight and a short quiet (a load balancer's kept-alive
// connections each bring at most one more request, answered with "close"),
// within the drain time.
void drain(ov::server::SupportServer& server, std::chrono::seconds drainTime) {
    using namespace std::chrono_literals;
    server.log().message("info", "draining: not ready, accepting no new connection");
    server.drain();
    const auto deadline = std::chrono::steady_clock::now() + drainTime;
    while (std::chrono::steady_clock::now() < deadline && !server.idle(500ms))
        std::this_thread::sleep_for(50ms);
    server.log().message("info", server.idle(0ms) ? "drained" : "drain time over; stopping");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ov::server;
    if (argc > 1 && std::string(argv[1]) == "account") return runAccountCommand(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "agent-package")
        return runAgentPackageCommand(argc, argv);
    const ConfigArguments configured = withConfigFile({argv, argv + argc});
    if (!configured.error.empty()) {
        std::cerr << "orvela-server: " << configured.error << "\n";
        return 2;
    }
    std::vector<const char*> arguments;
    for (const auto& argument : configured.arguments) arguments.push_back(argument.c_str());
    ParsedArguments parsed = parseArguments(static_cast<int>(arguments.size()), arguments.data());
    if (parsed.help) {
        std::cout << helpText();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "orvela-server: " << parsed.error << " (see --help)\n";
        return 2;
    }
    ServerSettings settings = std::move(parsed.settings);

    // SIGINT and SIGTERM are taken by a thread of their own: SIGINT stops the
    // listener, SIGTERM drains first (see --help); SIGHUP reads the certificate, its key and the
    // accounts again (a renewed certificate) without dropping a connection or a session. Blocked
    // before any thread starts, so every thread inherits the mask and none of them is ended by
    // these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    EngineerAccounts accounts(settings.accountsFile);
    if (std::string problem = accounts.load(); !problem.empty()) {
        std::cerr << "orvela-server: " << problem
                  << " (create it with: orvela-server account add NAME --accounts FILE)\n";
        return 2;
    }
    if (settings.provider() && accounts.names().empty())
        std::cerr << "orvela-server: no engineer accounts yet; add one with: orvela-server account "
                     "add NAME --accounts "
                  << settings.accountsFile << "\n";
    raiseDescriptorLimit();

    SystemClock clock;
    std::unique_ptr<SessionStore> store;
    if (settings.store == "redis") {
        // One connection per serving thread, plus the sweeper's and the password check's.
        auto redis = std::make_unique<RedisStore>(settings.redis, clock, settings.http.threads + 2);
        if (std::string problem = redis->check(); !problem.empty())
            std::cerr << "orvela-server: Redis does not answer yet (" << problem
                      << "); requests get 503 until it does\n";
        store = std::move(redis);
    } else {
        store = std::make_unique<MemoryStore>();
    }
    SupportService service(*store, clock, accounts, settings.session);
    // Live media goes where the sessions are, so any node serves agent and viewer.
    std::unique_ptr<MediaRelay> media;
    if (settings.store == "redis")
        media = std::make_unique<RedisMediaRelay>(settings.redis, MediaLimits{});
    SupportServer server(settings, service, &std::cerr, std::move(media));
    if (std::string problem = server.load(); !problem.empty()) {
        std::cerr << "orvela-server: " << problem << "\n";
        return 1;
    }
    const int port = server.bind();
    if (port <= 0) {
        std::cerr << "orvela-server: cannot listen on " << settings.listen << ":" << settings.port
                  << "\n";
        return 1;
    }
    const int opsPort = server.bindOps();
    if (opsPort <= 0) {
        std::cerr << "orvela-server: cannot listen for metrics on " << settings.metricsListen << ":"
                  << settings.metricsPort << " (--metrics-listen)\n";
        return 1;
    }

    std::cout << "orvela-server listening on https://" << settings.listen << ":" << port << "/";
    if (settings.origin()) std::cout << " as origin";
    if (settings.provider())
        std::cout << (settings.origin() ? " and" : " as") << " provider " << settings.providerHost;
    if (settings.store == "redis")
        std::cout << ", sessions in Redis at " << (settings.redis.tls ? "rediss://" : "redis://")
                  << settings.redis.host << ":" << settings.redis.port;
    std::cout << "; metrics on http://" << settings.metricsListen << ":" << opsPort << "/metrics\n";
    std::cout.flush();
    notifySystemd("READY=1");

    // The sweeper drops stale sessions twice a minute.

    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread sweeper([&] {
        std::unique_lock guard(lock);
        while (!stopped.wait_for(guard, std::chrono::seconds(30), [&] { return stopping; })) {
            try {
                service.sweep();
            } catch (const StoreUnavailable&) {
                // Redis is away: the next sweep, here or on another node, catches up.
            }
        }
    });
    std::atomic<bool> listenerEnded{false};
    std::thread waiter([&] {
        int received = 0;
        while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
            notifySystemd("RELOADING=1");
            std::string problem = server.reloadCertificate();
            if (const std::string accountsProblem = accounts.load(); !accountsProblem.empty())
                problem += (problem.empty() ? "" : "; ") + accountsProblem;
            server.log().message(problem.empty() ? "info" : "warning",
                                 problem.empty() ? "reloaded the certificate and the accounts"
                                                 : problem + "; kept what was in use");
            notifySystemd("READY=1");
        }
        notifySystemd("STOPPING=1");
        if (received == SIGTERM && !listenerEnded) drain(server, settings.drainTime);
        server.stop();
    });

    server.run();
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    stopped.notify_all();
    sweeper.join();
    // The listener may also end on its own (a socket error): wake the signal thread.
    listenerEnded = true;
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
