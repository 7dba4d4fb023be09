/*
 * Builds the replies the agent gets without the page: a choice among the options offered with a
 * permission request, or an error for a question. No value means that the page decides, whereas a
 * cancelled outcome is itself a reply to send.
 */
#include "runtimes/cursor/cursor_automatic_answers.hpp"

#include <utility>

namespace tavrin_vazi_lib::cursor {

using json = nlohmann::json;

namespace {

json cancelled_outcome()
{
    // The doubled inner braces make an object; with a single pair nlohmann::json would build the
    // array ["outcome", "cancelled"].
    return { { "outcome", { { "outcome", "cancelled" } } } };
}

json selected_outcome(const json& option_id)
{
    return { { "outcome", { { "outcome", "selected" }, { "optionId", option_id } } } };
}

/// The first option object of that kind.
const json* first_option_of_kind(const json& options, std::string_view kind)
{
    for (const auto& option : options) {
        if (!option.is_object())
            continue;
        auto found = option.find("kind");
        if (found != option.end() && found->is_string() && found->get_ref<const std::string&>() == kind)
            return &option;
    }
    return nullptr;
}

// The pointer leads into the caller's options and is valid only as long as they are.
const json* text_option_id(const json& option)
{
    auto found = option.find("optionId");
    if (found == option.end() || !found->is_string())
        return nullptr;
    return &*found;
}

}

std::optional<json> automatic_permission_result(std::string_view permission, bool interactive, const json& params)
{
    // Rejecting is the default, so an unknown level never allows anything. "ask" in a turn that is
    // not interactive rejects too: offered allow_once "a" and reject_once "r", it finds no
    // reject_always and selects "r".
    std::pair<std::string_view, std::string_view> kinds { "reject_always", "reject_once" };
    if (permission == "full")
        kinds = { "allow_always", "allow_once" };
    else if (permission == "ask" && interactive)
        return std::nullopt;

    // Checked after the page's case, so an interactive "ask" goes to the page even with malformed
    // params.
    if (!params.is_object())
        return cancelled_outcome();
    auto options = params.find("options");
    if (options == params.end() || !options->is_array())
        return cancelled_outcome();
    // An option of the first kind without a text id ends the first pass without a choice.
    if (const json* first = first_option_of_kind(*options, kinds.first)) {
        if (const json* id = text_option_id(*first))
            return selected_outcome(*id);
    }
    if (const json* second = first_option_of_kind(*options, kinds.second)) {
        if (const json* id = text_option_id(*second))
            return selected_outcome(*id);
    }
    return cancelled_outcome();
}

json unattended_question_error(const json& id)
{
    // Real agents' error objects carry "code"; the agent reads it there.
    return { { "jsonrpc", "2.0" }, { "id", id },
        { "error", { { "code", -32000 }, { "message", "This unattended workflow cannot answer user questions. Run it manually." } } } };
}

}
