#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace ov {

std::vector<std::string_view> graphemes(std::string_view utf8) {
    std::vector<std::string_view> clusters;
    UErrorCode status = U_ZERO_ERROR;
    // Over the UTF-8 bytes themselves, so the boundaries are byte offsets.
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
        &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !text || !breaks) return clusters;
    breaks->setText(text.get(), status);
    if (U_FAILURE(status)) return clusters;
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        clusters.push_back(utf8.substr(std::size_t(start), std::size_t(end - start)));
        start = end;
    }
    return clusters;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemes(utf8).size(); }

std::string validUtf8(std::string_view bytes) {
    // ICU substitutes U+FFFD for each ill-formed sequence while decoding.
    std::string clean;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(clean);
    return clean;
}

}  // namespace ov
