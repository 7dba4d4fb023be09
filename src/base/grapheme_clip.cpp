#include "base/grapheme_clip.hpp"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace tavrin_vazi_lib::utf8 {

namespace {

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextClose {
    void operator()(UText* text) const { utext_close(text); }
};

// Opening a character break iterator loads its rules; each thread keeps one.
UBreakIterator* character_breaks()
{
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, BreakIteratorClose> opened(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status))
            opened.reset();
        return opened;
    }();
    return iterator.get();
}

}

std::optional<std::size_t> grapheme_cut(std::string_view text, std::size_t limit)
{
    // Every cluster takes at least one byte.
    if (text.size() <= limit)
        return std::nullopt;
    auto* breaks = character_breaks();
    if (!breaks)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextClose> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status))
        return std::nullopt;
    ubrk_setUText(breaks, utext.get(), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // The iterator's offsets are native indexes of the UTF-8 text, that is byte offsets.
    std::int32_t at = ubrk_first(breaks);
    for (std::size_t clusters = 0; clusters < limit; ++clusters) {
        at = ubrk_next(breaks);
        if (at == UBRK_DONE)
            break;
    }
    // The iterator keeps a shallow clone of the text: point it at an empty one.
    static const UChar empty[1] = { 0 };
    status = U_ZERO_ERROR;
    ubrk_setText(breaks, empty, 0, &status);
    if (at == UBRK_DONE || static_cast<std::size_t>(at) >= text.size())
        return std::nullopt;
    return static_cast<std::size_t>(at);
}

}
