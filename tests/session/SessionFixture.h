#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FakeSupportServer.h"
#include "RecordingUi.h"
#include "TestMainThread.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "session/OvSession.h"

namespace ov::test {

using namespace std::chrono_literals;

// A session controller against the fake support server, with a recording
// window on a stand-in main thread. Waits are recorded and run 50 times faster.
class SessionFixture : public ::testing::Test {
  protected:
    SessionFixture() : pki_({"localhost"}), server_(pki_) {
        trustTestCa(pki_);
        main_->runSync([this] { ui_->expectMainThread(std::this_thread::get_id()); });
    }

    ~SessionFixture() override {
        if (session_) {
            main_->runSync([this] { session_->shutdown(); });
            std::weak_ptr<OvSession> weak = session_;
            session_.reset();  // the last owner stops and joins the session's threads
            // A window call running on the main thread may hold it a moment longer.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(weak.expired()) << "something else still owns the session";
        }
        main_->runSync([] {});  // let posted window calls finish
        EXPECT_FALSE(ui_->offThread()) << "a window call ran off the main thread";
    }

    static JsonObject registered(const std::string& secret = "sec-1",
                                 const std::string& code = "482913057", JsonObject extra = {}) {
        JsonObject reply = {
            {"ok", true}, {"secret", secret}, {"code", code}, {"expires", 4102444800}};
        for (auto& [key, value] : extra.items()) reply[key] = value;
        return reply;
    }

    void start(const std::string& server = "", const std::string& company = "Fernwick IT") {
        OvSession::Options options = baseOptions_;
        options.company = company;
        options.waiter = [this](std::counting_semaphore<>& wake,
                                std::optional<OvSession::Milliseconds> limit) {
            {
                std::lock_guard guard(waitsLock_);
                waits_.push_back(limit);
            }
            waitsChanged_.notify_all();
            if (limit)
                (void)wake.try_acquire_for(std::max(OvSession::Milliseconds(1), *limit / 50));
            else
                wake.acquire();
        };
        session_ =
            OvSession::create(ui_, server.empty() ? server_.baseUrl() : server, main_, options);
        main_->runSync([this] { session_->start(); });
    }

    // Runs a button action on the main thread, as the window would.
    template <typename Action>
    void onMainThread(Action action) {
        main_->runSync([&] { action(*session_); });
    }

    std::vector<std::optional<OvSession::Milliseconds>> waits() const {
        std::lock_guard guard(waitsLock_);
        return waits_;
    }

    // Waits until the session thread sits in a wait without a time limit.
    bool waitForIdle(std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(waitsLock_);
        return waitsChanged_.wait_for(guard, limit,
                                      [this] { return !waits_.empty() && !waits_.back(); });
    }

    TestPki pki_;
    FakeSupportServer server_;
    std::shared_ptr<TestMainThread> main_ = std::make_shared<TestMainThread>();
    std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
    std::shared_ptr<OvSession> session_;
    OvSession::Options
        baseOptions_;  // what a test sets before start() (company and waiter are set there)

    mutable std::mutex waitsLock_;
    std::condition_variable waitsChanged_;
    std::vector<std::optional<OvSession::Milliseconds>> waits_;
};

}  // namespace ov::test
