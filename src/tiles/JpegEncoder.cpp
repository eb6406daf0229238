#include "tiles/JpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>

namespace ov {

namespace {
// 4:2:0 chroma, as common viewers expect from screen JPEGs; it keeps tiles small.
constexpr int kSubsampling = TJSAMP_420;
}  // namespace

JpegEncoder::JpegEncoder() : compressors_{tjInitCompress(), tjInitCompress()} {}

JpegEncoder::~JpegEncoder() {
    if (buffer_ != nullptr) tjFree(buffer_);
    for (void* compressor : compressors_)
        if (compressor != nullptr) tjDestroy(compressor);
}

bool JpegEncoder::encode(const std::uint8_t* pixels, int width, int height, int pitch, int quality,
                         std::string& out, Use use) {
    void* compressor = compressors_[static_cast<int>(use)];
    if (compressor == nullptr || pixels == nullptr || width <= 0 || height <= 0) return false;
    // The worst case for this size, so TurboJPEG never reallocates behind our back.
    const int subsampling = use == Use::hidden ? TJSAMP_GRAY : kSubsampling;
    const unsigned long needed = tjBufSize(width, height, subsampling);
    if (needed == static_cast<unsigned long>(-1)) return false;
    if (needed > capacity_) {
        if (buffer_ != nullptr) tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        capacity_ = buffer_ != nullptr ? needed : 0;
        if (buffer_ == nullptr) return false;
    }
    unsigned long size = capacity_;
    // TurboJPEG catches libjpeg's errors itself (its own longjmp) and answers -1.
    const int status =
        tjCompress2(compressor, pixels, width, pitch, height, TJPF_RGBA, &buffer_, &size,
                    subsampling, std::clamp(quality, 1, 100),
                    TJFLAG_NOREALLOC | (use == Use::hidden ? TJFLAG_PROGRESSIVE : 0));
    if (status != 0) return false;
    out.append(reinterpret_cast<const char*>(buffer_), size);
    return true;
}

}  // namespace ov
