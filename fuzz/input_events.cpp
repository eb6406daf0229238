// The engineer's input events, from the data channel or a frame reply,
// injected through the recording sink, which checks that every key pressed in
// a batch is released in it and that no two calls overlap.
#include <algorithm>
#include <array>
#include <cstdio>

#include "FuzzSupport.h"
#include "RecordingInputSink.h"
#include "input/OvInput.h"
#include "webrtc/ChannelMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    if (size == 0) return 0;
    // The first byte picks the display: the pointer must land on it whatever its shape.
    static constexpr std::array<ScreenRect, 4> kDisplays{
        {{0, 0, 1000, 500}, {-1920, 0, 1920, 1080}, {0, 0, 0, 0}, {5, 7, 1, 1}}};
    const ScreenRect display = kDisplays[data[0] % kDisplays.size()];

    const auto events = ChannelMessages::inputEvents(fuzz::text(data + 1, size - 1));
    if (!events) return 0;

    test::InputRecording recording;
    recording.display = display;
    {
        OvInput input(std::make_unique<test::RecordingInputSink>(recording));
        input.apply(decodeInputEvents(*events));
        input.releaseAll();
    }
    for (const std::string& fault : recording.faults()) fuzz::broken(fault.c_str());
    for (const std::string& entry : recording.entries()) {
        int x = 0, y = 0;
        if (std::sscanf(entry.c_str(), "move %d %d", &x, &y) != 2) continue;
        fuzz::require(x >= display.left && x < display.left + std::max(display.width, 1) &&
                          y >= display.top && y < display.top + std::max(display.height, 1),
                      "the pointer moved off the display");
    }
    return 0;
}
