#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::codex_json {

/// The text member of an object; nothing when the value is no object or the member no text.
inline std::optional<std::string> text(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

/// The object member of an object, or null.
inline const nlohmann::json* object(const nlohmann::json& value, const char* name)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(name);
    if (found == value.end() || !found->is_object())
        return nullptr;
    return &*found;
}

/// The member of an object whatever its type, or JSON null.
inline const nlohmann::json& member(const nlohmann::json& value, const char* name)
{
    static const nlohmann::json null;
    if (!value.is_object())
        return null;
    auto found = value.find(name);
    return found == value.end() ? null : *found;
}

}
