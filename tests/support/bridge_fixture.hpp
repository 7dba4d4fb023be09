/*
 * Prepares, before each test, one session already entered in a ChildAgentState, together with the
 * services a bridge server calls for it. A call passed to the relay lands in `relayed`, so a test
 * can compare the tool name and arguments with what it sent. Until SetUp has run, the shared
 * pointers are null.
 */
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_server.hpp"

/// One live registration of a thread whose catalogue lists `message_parent` and
/// `language_tool_query`, with the page's road recording each call and answering at once.
class BridgeFixture : public ::testing::Test {
public:
    static nlohmann::json catalog()
    {
        // The last entry has a title and no name, so code reading this list also meets a tool it
        // cannot identify.
        return nlohmann::json::array({ { { "name", "message_parent" } }, { { "name", "language_tool_query" } }, { { "name", "set_commit_message" } },
            { { "name", "set_project_run_command" } }, { { "title", "no name" } } });
    }

    void SetUp() override
    {
        state = std::make_shared<tavrin_vazi_lib::agents::ChildAgentState>();
        session = std::make_shared<tavrin_vazi_lib::agents::ChildAgentSession>();
        session->session_id = "thread-1";
        session->session_token = std::string(63, '7') + "e";
        session->provider = "claude";
        session->child_thread = true;
        session->parent_messaging = true;
        (**state->sessions->try_lock())["thread-1"] = session;
        relayed = std::make_shared<std::vector<nlohmann::json>>();
        // The relay captures this copy of the pointer and not the fixture, so the log lives as
        // long as the services do.
        auto record = relayed;
        auto made = std::make_shared<tavrin_vazi_lib::agents::BridgeServices>();
        made->catalog = [](const tavrin_vazi_lib::agents::ChildAgentSession&) { return catalog(); };
        made->instructions = [](const nlohmann::json&, const std::string& provider) { return "Use the tools (" + provider + ")."; };
        // The coroutine body runs when awaited, so the call is logged then; the services must live
        // until that point, because the captured log belongs to this lambda.
        made->relay = [record](std::shared_ptr<tavrin_vazi_lib::agents::ChildAgentSession>, std::string tool,
                          nlohmann::json arguments) -> boost::asio::awaitable<tavrin_vazi_lib::agents::ToolAnswer> {
            record->push_back({ { "tool", tool }, { "arguments", arguments } });
            co_return nlohmann::json { { "delivered", true } };
        };
        services = made;
    }

    std::shared_ptr<tavrin_vazi_lib::agents::ChildAgentState> state;
    std::shared_ptr<tavrin_vazi_lib::agents::ChildAgentSession> session;
    std::shared_ptr<const tavrin_vazi_lib::agents::BridgeServices> services;
    std::shared_ptr<std::vector<nlohmann::json>> relayed;
    std::string path_token = std::string(64, 'a');
};
