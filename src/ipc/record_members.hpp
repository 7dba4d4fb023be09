#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib::argument_decoding {

/// Reads the members of one record, given as an object by key or as an array by position,
/// stopping at the first fault. Members are read in declared order; other keys are ignored.
class RecordMembers {
public:
    /// `fields` values in all; an array may leave out the trailing ones after `least`.
    RecordMembers(const nlohmann::json& value, const char* name, std::size_t fields, std::size_t least)
        : m_value(value)
    {
        if (value.is_array()) {
            if (value.size() < least)
                m_error = fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, fields);
            else if (value.size() > fields)
                m_error = fmt::format("invalid length {}, expected fewer elements in array", value.size());
        } else if (!value.is_object()) {
            m_error = fmt::format("invalid type: {}, expected struct {}", describe(value), name);
        }
    }

    /// A member that must be there, of type T (null is a wrong type unless T allows it).
    template<typename T>
    void required(const char* key, T& into)
    {
        read(key, into, true);
    }

    /// A member that may be left out; for optional targets null also means none.
    template<typename T>
    void optional(const char* key, T& into)
    {
        read(key, into, false);
    }

    /// A member that may be left out but, when given, must be a T: null is refused.
    template<typename T>
    void optional_not_null(const char* key, std::optional<T>& into)
    {
        T value {};
        bool seen = false;
        read(key, value, false, &seen);
        if (seen)
            into = std::move(value);
    }

    template<typename Record>
    std::expected<Record, std::string> finish(Record record)
    {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        return record;
    }

private:
    template<typename T>
    void read(const char* key, T& into, bool needed, bool* seen = nullptr)
    {
        std::size_t position = m_position++;
        if (m_error)
            return;
        const nlohmann::json* found = nullptr;
        if (m_value.is_array()) {
            if (position < m_value.size())
                found = &m_value[position];
        } else if (auto member = m_value.find(key); member != m_value.end()) {
            found = &*member;
        }
        if (found == nullptr) {
            if (needed)
                m_error = fmt::format("missing field `{}`", key);
            return;
        }
        auto decoded = Decoder<T>::decode(*found);
        if (!decoded) {
            m_error = std::move(decoded).error();
            return;
        }
        into = std::move(*decoded);
        if (seen)
            *seen = true;
    }

    const nlohmann::json& m_value;
    std::size_t m_position = 0;
    std::optional<std::string> m_error;
};

}
