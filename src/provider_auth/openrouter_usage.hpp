#pragma once

// What OpenRouter charged for one answer, read from the answer as it streams past, and the
// cleaning of request bodies on their way to OpenRouter.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Removes from every "required" list of every object the names its "properties" do not
/// declare (and non-strings); drops "required" when nothing is left or "properties" is
/// missing. Answers the number of changes.
std::size_t sanitize_json_schema(nlohmann::json& value);

namespace openrouter_usage {

/// One generation's charge.
struct ChargeReceipt {
    std::string id;
    double cost = 0;
};

nlohmann::json to_json(const ChargeReceipt& receipt);

/// The receipt in one JSON document (a whole answer or one event's data), if it has one.
std::optional<ChargeReceipt> parse_receipt(std::string_view text);

/// Watches one answer for its receipt: line by line in an event stream, the whole body
/// otherwise; at most 262,144 bytes are held.
class ReceiptObserver {
public:
    static constexpr std::size_t limit = 262'144;

    explicit ReceiptObserver(bool event_stream)
        : m_event_stream(event_stream)
    {
    }

    /// The receipt, once, when this chunk completes it.
    std::optional<ChargeReceipt> push(std::string_view chunk);

private:
    std::optional<ChargeReceipt> push_event_stream(std::string_view chunk);

    std::string m_buffer;
    bool m_discarding = false;
    bool m_event_stream = false;
    bool m_finished = false;
};

}

}
