/*
 * Ties a Codex refresh reservation to an object's lifetime, so that a coroutine with many early
 * returns gives the token back on each of them.
 */
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "runtimes/codex/codex_operations.hpp"

namespace tavrin_vazi_lib::provider_auth {

/// The busy sentence of a Codex refresh taken for an OpenAI account change.
inline constexpr const char* openai_account_change_busy
    = "Finish or stop active Codex work (turns, commands, sub-agents or requests) before changing how OpenAI is "
      "billed.";

/// A Codex refresh reserved for an OpenAI account change, released when dropped.
class CodexRefresh {
public:
    // The only way to get a first instance: the constructor is private, so an object exists only
    // for a reservation that succeeded, and a refusal is passed on as its sentence.
    static std::expected<CodexRefresh, std::string> reserve(std::shared_ptr<CodexRuntimeOperations> codex)
    {
        auto reservation = codex->reserve_refresh(true, openai_account_change_busy);
        if (!reservation)
            return std::unexpected(std::move(reservation).error());
        return CodexRefresh(std::move(codex), std::move(reservation->token));
    }

    // Moving empties the source's pointer, which its destructor tests, so the token is released
    // once, by the last holder. Declaring this move also rules out copies, which would release it
    // twice.
    CodexRefresh(CodexRefresh&& other) noexcept
        : m_codex(std::move(other.m_codex))
        , m_token(std::move(other.m_token))
    {
    }
    CodexRefresh& operator=(CodexRefresh&&) = delete;
    ~CodexRefresh()
    {
        if (m_codex)
            m_codex->release_refresh(m_token);
    }

private:
    CodexRefresh(std::shared_ptr<CodexRuntimeOperations> codex, std::string token)
        : m_codex(std::move(codex))
        , m_token(std::move(token))
    {
    }

    std::shared_ptr<CodexRuntimeOperations> m_codex;
    std::string m_token;
};

}
