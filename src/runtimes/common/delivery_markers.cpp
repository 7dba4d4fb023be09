/*
 * Builds refusal texts that start with the not-dispatched marker, after replacing delivery markers
 * found in the quoted sentence with plain wording.
 */
#include "runtimes/common/delivery_markers.hpp"

namespace tavrin_vazi_lib {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // Searching on from behind the inserted text keeps a replacement from being matched again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}

std::string reword_markers(std::string_view text)
{
    std::string reworded(text);
    replace_all(reworded, not_dispatched_marker, "Provider reported not-dispatched:");
    replace_all(reworded, delivery_uncertain_marker, "Provider reported delivery-uncertain:");
    return reworded;
}

std::string native_predispatch_refusal(std::string_view sentence)
{
    return std::string(not_dispatched_marker) + " " + reword_markers(sentence);
}

}
