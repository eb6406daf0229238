#pragma once

#include <string>

namespace ov::test {

// Offers in the form the viewer's browser makes them: one receive-only video
// line and one line for the data channels, bundled. `videoCodecs` is the
// video line's codec part (payload types, rtpmap and fmtp lines).
std::string browserOffer(const std::string& payloadTypes, const std::string& codecLines);

// VP8 at 96, H.264 constrained baseline at 102 (with its RTX at 103) and
// H.264 high at 104, in that order.
std::string offerWithH264AndVp8();
// VP8 at 96 only.
std::string offerWithVp8Only();
// H.264 baseline (not constrained) at 100, and VP8 at 98.
std::string offerWithBaselineH264AndVp8();

}  // namespace ov::test
