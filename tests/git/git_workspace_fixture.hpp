#pragma once

// A repository for the Git tab's commands, with no identity anywhere in the environment (the
// fixture's own commits name theirs on the command line), and the commands called as the page
// calls them: through the application's registry, or through one built with shorter limits.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "git/git_workspace/commands.hpp"
#include "inspection_fixture.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_test {

class GitWorkspaceFixture : public InspectionFixture {
protected:
    void SetUp() override
    {
        InspectionFixture::SetUp();
        for (const char* name : { "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                 "EMAIL", "TAVRIN_TEST_AUTOMATION" })
            env().unset(name);
    }

    /// Git with the fixture's identity on its command line, for the fixture's own commits.
    static constexpr const char* fixture_git = "git -c user.name='Fixture Author' -c user.email=author@fixture.invalid";

    void commit_all(const std::string& message = "change")
    {
        in_repository(std::string("git add --all && ") + fixture_git + " commit -q -m '" + message + "'");
    }

    void commit_named(const std::string& name, std::string_view bytes, const std::string& message = "change")
    {
        write(name, bytes);
        in_repository(std::string("git add -- '") + name + "' && " + fixture_git + " commit -q -m '" + message + "'");
    }

    std::string cwd() const { return repository().string(); }

    /// The trimmed output of one Git run in the repository.
    std::string git_line(const std::vector<std::string>& arguments)
    {
        auto out = git_raw(arguments);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

    std::string current_branch() { return git_line({ "symbolic-ref", "--short", "-q", "HEAD" }); }

    /// The staged names, one per line, sorted.
    std::string staged_names() { return git_line({ "diff", "--cached", "--name-only" }); }

    /// Plants an executable hook script in the repository.
    void hook(const std::string& name, const std::string& body)
    {
        auto path = repository() / ".git" / "hooks" / name;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }

    /// Calls a Git tab command through a registry whose Git runs have `limits`.
    static nlohmann::ordered_json call_limited(
        const tavrin_vazi_lib::git_workspace::GitWorkspaceLimits& limits, const char* name, const nlohmann::json& arguments)
    {
        using namespace tavrin_vazi_lib;
        CommandRegistry registry;
        git_workspace::register_commands(registry, limits);
        static SharedState state;
        CommandInvocation invocation(name, "main", arguments, state);
        std::future<CommandResult> answer = boost::asio::co_spawn(
            AsyncRuntime::shared().executor(), (*registry.task(name))(std::move(invocation)), boost::asio::use_future);
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("command did not answer");
        auto result = answer.get();
        if (!result)
            return nlohmann::ordered_json(result.error());
        return nlohmann::ordered_json::parse(std::get<tavrin_vazi_lib::JsonText>(*result).text);
    }

    nlohmann::ordered_json snapshot(const std::string& folder = {})
    {
        return call("git_workspace_snapshot", { { "cwd", folder.empty() ? cwd() : folder } });
    }

    nlohmann::ordered_json stage(const nlohmann::json& path, bool unstage, const nlohmann::json& head = nullptr,
        const nlohmann::json& branch = nullptr, const std::string& folder = {})
    {
        return call("git_workspace_stage",
            { { "cwd", folder.empty() ? cwd() : folder }, { "path", path }, { "unstage", unstage },
                { "expectedHeadOid", head }, { "expectedBranch", branch } });
    }

    nlohmann::ordered_json commit(const std::string& message, bool staged_only, const nlohmann::json& head = nullptr,
        const nlohmann::json& branch = nullptr, const std::string& folder = {})
    {
        return call("git_workspace_commit",
            { { "cwd", folder.empty() ? cwd() : folder }, { "message", message }, { "stagedOnly", staged_only },
                { "expectedHeadOid", head }, { "expectedBranch", branch } });
    }

    nlohmann::ordered_json branch(const std::string& name, bool create, const std::string& head,
        const std::string& expected_branch, const std::string& folder = {})
    {
        return call("git_workspace_branch",
            { { "cwd", folder.empty() ? cwd() : folder }, { "name", name }, { "create", create },
                { "expectedHeadOid", head }, { "expectedBranch", expected_branch } });
    }
};

}
