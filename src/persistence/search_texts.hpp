#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::persistence {

/// A JSON string of a document as it is written there, between its quotes.
struct QuotedText {
    std::string_view raw;
    /// True when it holds escapes, so its text differs from `raw`.
    bool escaped = false;
};

/// Answers true when the work must stop; asked every few hundred kilobytes of a document.
using ScanStop = std::function<bool()>;

/// Bytes of work between two questions to a ScanStop.
inline constexpr std::size_t scan_stride = 256 * 1024;

/// The user and assistant message texts of a stored chunk (an array of entries, or an
/// object whose member values are entries), in document order, read as SQLite's JSON
/// functions read them: a document that is not valid JSON has none, and of repeated
/// members the first counts. Nothing when `stop` ended the walk.
std::optional<std::vector<QuotedText>> chunk_message_texts(std::string_view document, const ScanStop& stop);

/// The same for a legacy record: its "messages" when its "thread"."id" is `thread_id`.
std::optional<std::vector<QuotedText>> legacy_message_texts(std::string_view document, std::string_view thread_id, const ScanStop& stop);

/// Decodes the escapes of [from, until) of a quoted text onto `out` and answers where the
/// next piece starts (never inside an escape), so a long text can be decoded a slice at a
/// time. A \u0000 ends the text, as it does for SQLite.
std::size_t append_unescaped(std::string_view raw, std::size_t from, std::size_t until, std::string& out);

/// The whole text of a short quoted text.
std::string unescaped(QuotedText text);

}
