#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace ov {

std::size_t graphemeCount(std::string_view utf8) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return static_cast<std::size_t>(text.countChar32());
    breaks->setText(text);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string validUtf8(std::string_view bytes) {
    // ICU substitutes U+FFFD for each ill-formed sequence while decoding.
    std::string clean;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(clean);
    return clean;
}

}  // namespace ov
