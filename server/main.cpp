// orvela-server: the reference support server. See --help.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "Crypto.h"
#include "MemoryStore.h"
#include "ServerSettings.h"
#include "SupportServer.h"

namespace {

// The engineers' token, from the token file or the environment; the
// variable is removed so nothing this process starts inherits it.
std::string configuredToken(const ov::server::ServerSettings& settings, std::string& error) {
    std::string token;
    if (!settings.engineerTokenFile.empty()) {
        std::ifstream file(settings.engineerTokenFile);
        if (!file || !std::getline(file, token)) {
            error = "cannot read " + settings.engineerTokenFile;
            return "";
        }
    } else if (const char* value = std::getenv("ORVELA_ENGINEER_TOKEN")) {
        token = value;
    }
    unsetenv("ORVELA_ENGINEER_TOKEN");
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return token;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ov::server;
    ParsedArguments parsed = parseArguments(argc, argv);
    if (parsed.help) {
        std::cout << helpText();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "orvela-server: " << parsed.error << " (see --help)\n";
        return 2;
    }
    ServerSettings settings = std::move(parsed.settings);

    std::string error;
    std::string token = configuredToken(settings, error);
    if (!error.empty()) {
        std::cerr << "orvela-server: " << error << "\n";
        return 2;
    }
    bool generated = false;
    if (token.empty()) {
        token = crypto::randomToken(24);
        generated = true;
    } else if (token.size() < 16) {
        std::cerr << "orvela-server: the engineer token must have at least 16 characters\n";
        return 2;
    }
    settings.session.engineerTokenHash = crypto::sha256(token);

    MemoryStore store;
    SystemClock clock;
    SupportService service(store, clock, settings.session);
    SupportServer server(settings, service, &std::cerr);
    if (std::string problem = server.load(); !problem.empty()) {
        std::cerr << "orvela-server: " << problem << "\n";
        return 1;
    }
    const int port = server.bind();
    if (port <= 0) {
        std::cerr << "orvela-server: cannot listen on " << settings.listen << ":" << settings.port << "\n";
        return 1;
    }

    std::cout << "orvela-server listening on https://" << settings.listen << ":" << port << "/";
    if (settings.origin()) std::cout << " as origin";
    if (settings.provider()) std::cout << (settings.origin() ? " and" : " as") << " provider " << settings.providerHost;
    std::cout << "\n";
    if (settings.provider() && generated) std::cout << "Engineer sign-in token: " << token << "\n";
    std::cout.flush();
    std::fill(token.begin(), token.end(), '\0');

    // SIGINT and SIGTERM are taken by a thread of their own, which stops the
    // listener; the sweeper drops stale sessions twice a minute.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread sweeper([&] {
        std::unique_lock guard(lock);
        while (!stopped.wait_for(guard, std::chrono::seconds(30), [&] { return stopping; })) service.sweep();
    });
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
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
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
