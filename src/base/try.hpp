#pragma once

// Early return on failure for functions that answer std::expected. g++ 12 has no
// monadic operations on std::expected yet, so this keeps one fallible step per line:
//     auto file = TRY(open_private_file(path));
// Not for coroutines: use the two-line check there.
#define TRY(expression)                                                    \
    ({                                                                     \
        auto _tavrin_try_result = (expression);                            \
        if (!_tavrin_try_result)                                           \
            return std::unexpected(std::move(_tavrin_try_result).error()); \
        std::move(_tavrin_try_result).value();                             \
    })

// The same for std::expected<void, E>.
#define TRY_VOID(expression)                                               \
    do {                                                                   \
        auto _tavrin_try_result = (expression);                            \
        if (!_tavrin_try_result)                                           \
            return std::unexpected(std::move(_tavrin_try_result).error()); \
    } while (false)
