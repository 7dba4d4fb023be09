/*
 * Strips undeclared "required" names from JSON schemas and reads an id and cost out of response
 * text as it arrives in chunks. ReceiptObserver gathers chunks in one buffer, either the whole
 * body or one event-stream line at a time, and hands the gathered text to parse_receipt. Chunks
 * must therefore be pushed in order. The first receipt found ends the search, and text beyond the
 * size limit is dropped rather than parsed.
 */
#include "provider_auth/openrouter_usage.hpp"

#include <cmath>
#include <cstring>

#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

// Works depth first, children before the object itself, and adds up the removals of all levels.
std::size_t sanitize_json_schema(nlohmann::json& value)
{
    std::size_t changes = 0;
    if (value.is_array()) {
        for (auto& element : value)
            changes += sanitize_json_schema(element);
        return changes;
    }
    if (!value.is_object())
        return 0;
    for (auto& member : value)
        changes += sanitize_json_schema(member);
    auto required = value.find("required");
    if (required == value.end())
        return changes;
    auto properties = value.find("properties");
    // Without an object of properties no name can count as declared, so the whole "required"
    // member goes and counts as one change.
    if (properties == value.end() || !properties->is_object() || !required->is_array()) {
        value.erase(required);
        return changes + 1;
    }
    nlohmann::json kept = nlohmann::json::array();
    // With properties {"a"} and required ["a", "b", 3], "a" is kept and the count rises by 2.
    for (auto& entry : *required) {
        if (entry.is_string() && properties->contains(entry.get_ref<const std::string&>()))
            kept.push_back(std::move(entry));
        else
            ++changes;
    }
    if (kept.empty())
        value.erase(required);
    else
        *required = std::move(kept);
    return changes;
}

namespace openrouter_usage {

namespace {

constexpr std::size_t max_id_bytes = 240;

bool blank_id(std::string_view text)
{
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}

nlohmann::json to_json(const ChargeReceipt& receipt)
{
    return { { "id", receipt.id }, { "cost", receipt.cost } };
}

std::optional<ChargeReceipt> parse_receipt(std::string_view text)
{
    // A cheap search spares a full parse for text without a usage member; the quoted word alone is
    // 7 bytes.
    if (text.size() < 7 || text.find("\"usage\"") == std::string_view::npos)
        return std::nullopt;
    auto parsed = parse_bounded_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& root = *parsed;
    // Of the "response." events only the three closing ones pass; text with another type, or none,
    // is judged by its fields below.
    if (auto type = root.find("type"); type != root.end() && type->is_string()) {
        const auto& name = type->get_ref<const std::string&>();
        if (name.size() >= 9 && name.starts_with("response.") && name != "response.completed"
            && name != "response.failed" && name != "response.incomplete")
            return std::nullopt;
    }
    // Events wrap the answer in "response", while a plain body is the answer itself.
    auto inner = root.find("response");
    const nlohmann::json& document = inner != root.end() ? *inner : root;
    if (!document.is_object() || document.empty())
        return std::nullopt;
    auto id = document.find("id");
    if (id == document.end() || !id->is_string())
        return std::nullopt;
    const auto& id_text = id->get_ref<const std::string&>();
    // An id of 240 bytes still passes; an empty one counts as blank.
    if (id_text.size() > max_id_bytes || blank_id(id_text))
        return std::nullopt;
    auto usage = document.find("usage");
    if (usage == document.end() || !usage->is_object())
        return std::nullopt;
    auto cost = usage->find("cost");
    if (cost == usage->end() || !cost->is_number())
        return std::nullopt;
    double value = cost->get<double>();
    // A cost of zero is a valid receipt.
    if (!std::isfinite(value) || value < 0)
        return std::nullopt;
    return ChargeReceipt { id_text, value };
}

std::optional<ChargeReceipt> ReceiptObserver::push(std::string_view chunk)
{
    if (m_finished)
        return std::nullopt;
    if (m_event_stream)
        return push_event_stream(chunk);
    // m_discarding stays set here, because a body that lost its beginning can no longer be parsed.
    if (m_buffer.size() + chunk.size() > limit) {
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        m_discarding = true;
        return std::nullopt;
    }
    if (m_discarding)
        return std::nullopt;
    m_buffer.append(chunk);
    // Retried after each chunk, since an unfinished body yields no receipt yet.
    auto receipt = parse_receipt(m_buffer);
    if (receipt)
        m_finished = true;
    return receipt;
}

std::optional<ChargeReceipt> ReceiptObserver::push_event_stream(std::string_view chunk)
{
    while (!chunk.empty()) {
        auto end = chunk.find('\n');
        auto piece = chunk.substr(0, end);
        if (!m_discarding) {
            if (m_buffer.size() + piece.size() <= limit) {
                m_buffer.append(piece);
            } else {
                // Only this line is given up: the flag holds until its newline, then the next line
                // starts afresh.
                m_buffer.clear();
                m_discarding = true;
            }
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        chunk.remove_prefix(end + 1);
        // A whole line: only "data:" lines can hold a receipt.
        std::optional<ChargeReceipt> receipt;
        if (!m_discarding && m_buffer.size() >= 5 && m_buffer.starts_with("data:"))
            receipt = parse_receipt(std::string_view(m_buffer).substr(5));
        m_buffer.clear();
        m_discarding = false;
        if (receipt) {
            m_finished = true;
            m_buffer.shrink_to_fit();
            return receipt;
        }
    }
    return std::nullopt;
}

}

}
