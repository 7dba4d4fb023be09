#pragma once

// The steps every area's command bodies share: decode an argument, find a shared state
// object, run work on the blocking pool, answer a value (ordered members as text).

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "ipc/command.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib::command_helpers {

using CommandTask = boost::asio::awaitable<CommandResult>;

inline CommandResult fail(std::string sentence)
{
    return std::unexpected(std::move(sentence));
}

/// Runs `work` (answering a CommandResult) on the blocking pool; a failure of the worker
/// itself answers `task_sentence` with the exception's text in place of "{}".
template<typename Work>
CommandTask on_blocking_pool(const char* task_sentence, Work work)
{
    try {
        auto pending = run_blocking(std::move(work));
        auto result = co_await std::move(pending);
        co_return result;
    } catch (const std::exception& error) {
        co_return fail(fmt::format(fmt::runtime(task_sentence), error.what()));
    }
}

inline CommandResult answer_value(nlohmann::json value)
{
    return value;
}

/// An answer whose members have a documented order goes out as text in that order.
inline CommandResult answer_value(const nlohmann::ordered_json& value)
{
    return JsonText { value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

/// The value (a JSON value as it is, an ordered one as text in its order, anything else
/// through its `to_json`) or the failure's sentence.
template<typename T>
CommandResult answer(std::expected<T, std::string> result)
{
    if (!result)
        return fail(std::move(result).error());
    if constexpr (std::is_same_v<T, nlohmann::json>)
        return std::move(*result);
    else if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
        return answer_value(*result);
    else
        return answer_value(to_json(*result));
}

/// Null on success, or the failure's sentence.
inline CommandResult answer_null(std::expected<void, std::string> result)
{
    if (!result)
        return fail(std::move(result).error());
    return nlohmann::json(nullptr);
}

}

/// Decodes into `variable` (an expected), answering its error sentence on failure.
#define TAVRIN_DECODE(variable, expression) TAVRIN_DECODE_AND(co_return, variable, expression)

/// The same in a direct command's body.
#define TAVRIN_DECODE_DIRECT(variable, expression) TAVRIN_DECODE_AND(return, variable, expression)

#define TAVRIN_DECODE_AND(return_keyword, variable, expression) \
    auto variable = (expression);                               \
    if (!variable)                                              \
        return_keyword ::tavrin_vazi_lib::command_helpers::fail(std::move(variable).error());

/// Answers what `work` answers on the blocking pool (see `on_blocking_pool`). The work
/// and the pending task are named locals, never temporaries of the co_await's
/// full-expression: g++ 12 destroys such temporaries twice.
#define TAVRIN_RUN_BLOCKING(sentence, ...)                                                       \
    auto blocking_work = __VA_ARGS__;                                                            \
    auto blocking_task = ::tavrin_vazi_lib::command_helpers::on_blocking_pool(sentence, std::move(blocking_work)); \
    auto blocking_result = co_await std::move(blocking_task);                                    \
    co_return blocking_result

/// Finds the shared state object of `Type` as `variable`, answering `sentence` when the
/// application has not registered it (yet).
#define TAVRIN_REQUIRE_STATE(variable, Type, sentence) \
    auto variable = call.state().try_get<Type>();      \
    if (!variable)                                     \
        co_return ::tavrin_vazi_lib::command_helpers::fail(sentence);
