/*
 * Plain byte checks on names and ids that call no Git and keep no state, so they can run in any
 * order. The name check goes from rules on the whole name to bad substrings, then slash-separated
 * parts, then single bytes, and the first broken rule ends it.
 */
#include "git/git_publish/ref_names.hpp"

namespace tavrin_vazi_lib::git_publish {

bool is_valid_ref_component(std::string_view name)
{
    if (name.empty() || name == "HEAD" || name == "@")
        return false;
    if (name.front() == '-' || name.front() == '.')
        return false;
    if (name.back() == '.' || name.back() == '/' || name.ends_with(".lock"))
        return false;
    for (std::string_view bad : { "..", "@{", "//" }) {
        if (name.find(bad) != std::string_view::npos)
            return false;
    }
    std::size_t start = 0;
    // Walks the parts between slashes: in "feature/.x" the first part is "feature", start becomes
    // 8, and ".x" is refused for its leading dot.
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        auto end = slash == std::string_view::npos ? name.size() : slash;
        auto part = name.substr(start, end - start);
        if (part.empty() || part.front() == '.' || part.ends_with(".lock"))
            return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    for (char c : name) {
        // Compared as unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be
        // negative and fall under 32.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127)
            return false;
        if (std::string_view("*:?[\\^~").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

bool is_commit_identity(std::string_view text)
{
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (lower(left[i]) != lower(right[i]))
            return false;
    }
    return true;
}

}
