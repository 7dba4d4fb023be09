/*
 * Gives each store test a fresh SQLite state file and runs commands against it through the
 * registry. call looks a command up by name, starts its coroutine on the shared runtime and blocks
 * until it answers; ok and error build on it and record a test failure when the outcome is not the
 * one asked for. count, text and execute go around the commands, to read or damage stored rows on
 * the writer connection. Commands reach the database through state, so SetUp hands it over before
 * the first call.
 */
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "base/async_runtime.hpp"
#include "diagnostics/commands.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/commands.hpp"
#include "persistence/state_db.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::persistence::testing {

using nlohmann::json;

/// A state database in a temporary folder, with the store's commands registered against it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_initial_state(*state);
        register_commands(registry);
        register_diagnostics_commands(registry);
        path = temp.path() / "brenvolt.sqlite3";
        auto opened = open_state_db_handle(path);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
        // null db.
        ASSERT_TRUE(opened) << opened.error().message;
        db = *opened;
        state->manage(db);
    }

    /// Runs a command as the handler does and waits for its answer.
    CommandResult call(const std::string& name, json arguments = json::object())
    {
        return call_on(*state, name, std::move(arguments));
    }

    CommandResult call_on(SharedState& target, const std::string& name, json arguments)
    {
        const TaskCommand* command = registry.task(name);
        EXPECT_NE(command, nullptr) << name;
        // EXPECT_NE only records the failure, so this return is what keeps the null pointer from
        // being called below.
        if (command == nullptr)
            return std::unexpected(std::string("missing"));
        CommandInvocation invocation(name, "main", std::move(arguments), target);
        auto future = boost::asio::co_spawn(AsyncRuntime::shared().executor(), (*command)(std::move(invocation)), boost::asio::use_future);
        // An answer slower than 30 seconds is a failure, but get still waits for it; an exception
        // that leaves the coroutine is rethrown there.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    /// A JSON answer, whether it came as a value or as text.
    static json as_json(const CommandOutput& output)
    {
        if (const auto* text = std::get_if<JsonText>(&output))
            return json::parse(text->text);
        return std::get<json>(output);
    }

    /// The JSON answer of a successful command.
    json ok(const std::string& name, json arguments = json::object())
    {
        auto result = call(name, std::move(arguments));
        EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error());
        if (!result)
            return json("<failed>");
        return as_json(*result);
    }

    /// The error sentence of a failing command.
    std::string error(const std::string& name, json arguments = json::object())
    {
        auto result = call(name, std::move(arguments));
        EXPECT_FALSE(result) << name << " succeeded: " << (result ? as_json(*result).dump() : "");
        return result ? std::string() : result.error();
    }

    /// One integer of a query on the writer.
    std::int64_t count(const std::string& sql)
    {
        auto writer = db->lock_writer();
        auto statement = writer->prepare(sql);
        EXPECT_TRUE(statement) << sql;
        auto row = statement->step();
        EXPECT_TRUE(row && *row) << sql;
        return statement->column_int64(0);
    }

    /// One text of a query on the writer.
    std::string text(const std::string& sql)
    {
        auto writer = db->lock_writer();
        auto statement = writer->prepare(sql);
        EXPECT_TRUE(statement) << sql;
        auto row = statement->step();
        EXPECT_TRUE(row && *row) << sql;
        // The text is copied out before the statement and the writer lock are released.
        return std::string(statement->column_text(0));
    }

    void execute(const std::string& sql)
    {
        auto writer = db->lock_writer();
        auto done = writer->execute(sql.c_str());
        // ASSERT returns from this helper only; the calling test runs on with the failure
        // recorded.
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    // Declared first and so destroyed last, after state and db are gone.
    tavrin_test::TempDir temp;
    std::filesystem::path path;
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    CommandRegistry registry;
    std::shared_ptr<StateDb> db;
};

}
