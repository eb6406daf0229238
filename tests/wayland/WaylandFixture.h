#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "WaylandSession.h"

namespace ov::test {

// A fresh headless Wayland session per test, and the test client in it.
class WaylandFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = WaylandSession::unavailableReason(); !reason.empty())
            GTEST_SKIP() << "No headless Wayland session on this machine: " << reason;
        session_ = std::make_unique<WaylandSession>();
        ASSERT_EQ(session_->failure(), "") << session_->logs();
    }

    // Starts the test client and waits until it painted its four colours over
    // the whole output.
    void startClient() {
        client_ =
            session_->startClient({ORVELA_WAYLAND_TEST_CLIENT, "orvela-test-client"}, "client");
        ASSERT_TRUE(waitForClientLine("size 1280 800")) << clientOutput() << "\n"
                                                        << session_->logs();
    }

    // Asks the client to paint its second set of colours.
    void swapClientColours() { kill(client_->pid(), SIGUSR1); }

  public:
    std::string clientOutput() const { return readFileText(session_->logPath("client")); }

    // True once the client wrote `line` (whole), within 10 s.
    bool waitForClientLine(const std::string& line) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (("\n" + clientOutput()).find("\n" + line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // What another program (wl-paste) pastes from the clipboard now.
    std::string pasteText() const {
        ChildProcess paste({"/usr/bin/wl-paste", "--no-newline"}, {}, session_->logPath("paste"));
        paste.waitExit(std::chrono::seconds(10));
        return readFileText(session_->logPath("paste"));
    }

    // Another program (wl-copy) puts `text` on the clipboard and offers it
    // until something else takes the clipboard or it is stopped.
    std::unique_ptr<ChildProcess> copyText(const std::string& text) const {
        return session_->startClient({"/usr/bin/wl-copy", "--foreground", "--", text}, "copy");
    }

  protected:
    std::unique_ptr<WaylandSession> session_;
    std::unique_ptr<ChildProcess> client_;
};

}  // namespace ov::test
