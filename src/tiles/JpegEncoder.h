#pragma once

#include <cstdint>
#include <string>

namespace ov {

// JPEG encoding of RGBA pixels through TurboJPEG. A rectangle of a larger
// picture is encoded where it lies (its first pixel and the picture's row
// pitch), without copying it out first. Library failures come back as false;
// nothing is thrown.
// Thread: one encoder per thread; it keeps its compressor and output buffer
// between calls.
class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // What the picture is for: `shown` pictures are colour with 4:2:0
    // chroma; a `hidden` one, which no viewer sees, is as small as a JPEG of
    // that size gets: grey, progressive (so its Huffman tables fit it rather
    // than being the standard ones, some 400 bytes).
    enum class Use { shown, hidden };

    // Appends the JPEG file of the width x height pixels starting at `pixels`
    // (bytes R, G, B, A; `pitch` bytes from one row to the next) to `out`.
    // quality is in percent, 1..100. False, with `out` unchanged, on failure.
    bool encode(const std::uint8_t* pixels, int width, int height, int pitch, int quality,
                std::string& out, Use use = Use::shown);

  private:
    // A tjhandle for each Use: one that has written a progressive file writes
    // corrupt baseline ones after it (TurboJPEG 2.1).
    void* compressors_[2] = {};
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
};

}  // namespace ov
