/*
 * Shortens thread previews in place, finding each thread by the shape the method answers with: one
 * under "thread", a list of threads, or a list of search entries that wrap one. A result of
 * another shape passes unchanged.
 */
#include "runtimes/codex/codex_previews.hpp"

#include <nlohmann/json.hpp>

#include "base/grapheme_clip.hpp"

namespace tavrin_vazi_lib {

using Json = nlohmann::json;

void bound_thread_preview(Json& thread)
{
    if (!thread.is_object())
        return;
    auto preview = thread.find("preview");
    if (preview == thread.end() || !preview->is_string())
        return;
    auto& text = preview->get_ref<std::string&>();
    // Cutting between grapheme clusters keeps a character of several bytes from being split.
    // Without a cut position the text stays whole.
    if (auto cut = utf8::grapheme_cut(text, thread_preview_limit))
        text.resize(*cut);
}

void bound_thread_previews(std::string_view method, Json& result)
{
    if (!result.is_object())
        return;
    if (method == "thread/read" || method == "thread/start" || method == "thread/resume" || method == "thread/fork") {
        if (auto thread = result.find("thread"); thread != result.end())
            bound_thread_preview(*thread);
        return;
    }
    bool listing = method == "thread/list";
    if (!listing && method != "thread/search")
        return;
    auto data = result.find("data");
    if (data == result.end() || !data->is_array())
        return;
    for (auto& entry : *data) {
        if (listing) {
            bound_thread_preview(entry);
        } else if (entry.is_object()) {
            if (auto thread = entry.find("thread"); thread != entry.end())
                bound_thread_preview(*thread);
            // Runs for each search entry that is an object, even one without a thread.
            entry.erase("snippet");
        }
    }
}

}
