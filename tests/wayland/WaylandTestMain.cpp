#include <gtest/gtest.h>

#include "WaylandSession.h"

// The Wayland tests run inside a headless session of their own, as an
// unprivileged user when started as root: this same program is started again
// there with the same arguments.
int main(int argc, char** argv) {
    if (const auto status = ov::test::WaylandSession::relaunchInSession(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
