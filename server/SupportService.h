#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Clock.h"
#include "Crypto.h"
#include "SessionStore.h"

namespace ov::server {

// An answer for the HTTP layer: a status and the JSON object to send.
struct Reply {
    int status = 200;
    nlohmann::json body;

    static Reply ok(nlohmann::json fields = nlohmann::json::object());
    static Reply error(int status, const std::string& message);
};

// The rules of support sessions, apart from HTTP: registration and codes,
// the agent's poll, consent and ending, and the engineer's side of each.
// Every operation either succeeds or changes nothing.
// Thread: every method may be called from any thread; the state lives in the store.
class SupportService {
public:
    struct Options {
        Seconds codeLifetime{20 * 60};
        int pollMs = 2000;
        int registerLimit = 20;  // registrations per client address within registerWindow
        Seconds registerWindow{10 * 60};
        Seconds hotWindow{30};      // an engineer's console counts as attached this long after it last looked
        Seconds forgetAfter{15 * 60};  // a silent or ended session is dropped this long after its last sign of life
        Seconds signInLifetime{12 * 3600};
        int signInFailLimit = 10;  // wrong tokens per client address within failWindow
        int codeFailLimit = 30;    // unknown codes per engineer within failWindow
        Seconds failWindow{10 * 60};
        Digest engineerTokenHash{};  // SHA-256 of the engineers' sign-in token
    };

    SupportService(SessionStore& store, const Clock& clock, Options options);

    // The agent's side. bearer is the token of the Authorization header ("" when absent).
    Reply registerAgent(const std::string& clientAddress, const nlohmann::json& body);
    Reply poll(const std::string& bearer, const nlohmann::json& body);
    Reply decide(const std::string& bearer, const nlohmann::json& body);
    Reply end(const std::string& bearer);

    // The engineer's side. signIn answers the cookie value to set on success.
    Reply signIn(const std::string& clientAddress, const nlohmann::json& body, std::string& cookieValue);
    std::optional<EngineerSignIn> engineer(const std::string& cookieValue) const;
    void signOut(const std::string& cookieValue);
    Reply waiting(const EngineerSignIn& engineer);
    Reply attach(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply view(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply ask(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply cancel(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply endByEngineer(const EngineerSignIn& engineer, const std::string& sessionId);

    // Drops what has gone stale. Called now and then by the server.
    void sweep();

    const Options& options() const { return options_; }

private:
    std::optional<SupportSession> authorised(const std::string& bearer) const;
    bool codeExpired(const SupportSession& session, Time now) const;
    nlohmann::json engineerView(const SupportSession& session, Time now) const;
    // Applies change to a session the engineer has claimed; 404 when it is not theirs.
    Reply changeAsEngineer(const EngineerSignIn& engineer, const std::string& sessionId,
                           const std::function<std::optional<Reply>(SupportSession&)>& change);

    SessionStore& store_;
    const Clock& clock_;
    Options options_;
};

}  // namespace ov::server
