#pragma once

// A GitHub origin on disk for the Git tab's network commands and automatic publishing: a bare
// repository at <root>/acme/widget.git, reached from the work repository through its real
// GitHub address "git@github.com:acme/widget.git" by the fake ssh (tests/fakes/fake_ssh), and
// a second clone by file path that stands for another writer.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_publish/commands.hpp"
#include "git/git_workspace/remote_commands.hpp"
#include "git_workspace_fixture.hpp"

namespace tavrin_test {

class GitRemoteFixture : public GitWorkspaceFixture {
protected:
    static constexpr const char* origin_url = "git@github.com:acme/widget.git";

    void SetUp() override { SetUp_with("sha1"); }

    /// Sets the fixture up with repositories of `object_format` ("sha1" or "sha256").
    void SetUp_with(const std::string& object_format)
    {
        GitWorkspaceFixture::SetUp();
        m_format = object_format;
        if (object_format != "sha1") {
            std::filesystem::remove_all(repository());
            shell("git init -q -b main --object-format=" + object_format + " '" + repository().string() + "'");
        }
        shell("git init -q --bare -b main --object-format=" + object_format + " '" + origin().string() + "'");
        in_repository(std::string("git config remote.origin.url ") + origin_url
            + " && git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'"
            + " && git config core.sshCommand '" + fake_ssh() + " " + root().string() + "'"
            + " && git config ssh.variant simple");
        commit_named("a.txt", "a\n", "first");
        in_repository("git push -q origin main && git branch -q --set-upstream-to=origin/main main");
        shell("git clone -q '" + origin().string() + "' '" + other().string() + "'");
    }

    std::filesystem::path root() const { return repository().parent_path(); }
    std::filesystem::path origin() const { return root() / "acme" / "widget.git"; }
    std::filesystem::path other() const { return root() / "other"; }
    static std::string fake_ssh() { return std::string(TAVRIN_FAKES_DIR) + "/fake_ssh"; }
    const std::string& object_format() const { return m_format; }

    /// Puts the marker `name` (OFFLINE, HANG, MOVE, TTY) beside the origin, with `body`.
    void marker(const std::string& name, const std::string& body = "") { write_file(root() / name, body); }

    /// Runs a shell line in the other writer's clone.
    void in_other(const std::string& line)
    {
        shell("cd '" + other().string() + "' && " + line);
    }

    /// The other writer commits a file and pushes it to the origin.
    void other_pushes(const std::string& name, const std::string& message = "theirs")
    {
        in_other(std::string("echo ") + message + " > " + name + " && git add " + name + " && " + fixture_git
            + " commit -q -m " + message + " && git push -q origin HEAD:main");
    }

    /// The identity `rev` names in the work repository, or "" when it names none.
    std::string rev(const std::string& name)
    {
        auto out = tavrin_vazi_lib::project_git::optional_git_stdout(repository(), { "rev-parse", "--verify", "-q", name });
        return out ? *out : "";
    }

    /// The identity `rev` names in the origin.
    std::string origin_rev(const std::string& name)
    {
        auto out = tavrin_vazi_lib::project_git::optional_git_stdout(origin(), { "rev-parse", "--verify", "-q", name });
        return out ? *out : "";
    }

    /// Plants an executable hook in the origin.
    void origin_hook(const std::string& name, const std::string& body)
    {
        auto path = origin() / "hooks" / name;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }

    /// Calls a network command through a registry with short limits.
    static nlohmann::ordered_json call_remote(const char* name, const nlohmann::json& arguments,
        tavrin_vazi_lib::git_workspace::GitNetworkLimits network = {})
    {
        using namespace tavrin_vazi_lib;
        CommandRegistry registry;
        git_workspace::register_remote_commands(registry, {}, network);
        git_publish::register_commands(registry, { std::chrono::seconds(5), 4'000 });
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

    nlohmann::ordered_json fetch() { return call_remote("git_workspace_fetch", { { "cwd", cwd() } }); }

    nlohmann::ordered_json pull(const std::string& head_oid, const std::string& branch = "main",
        const std::string& url = origin_url, const std::string& repository = "acme/widget")
    {
        return call_remote("git_workspace_pull",
            { { "cwd", cwd() }, { "expectedHeadOid", head_oid }, { "expectedBranch", branch },
                { "expectedRemoteUrl", url }, { "expectedRepository", repository } });
    }

    nlohmann::ordered_json push(const std::string& head_oid, const std::string& branch = "main",
        const std::string& url = origin_url, const std::string& repository = "acme/widget")
    {
        return call_remote("git_workspace_push",
            { { "cwd", cwd() }, { "headOid", head_oid }, { "branch", branch }, { "expectedRemoteUrl", url },
                { "expectedRepository", repository } });
    }

private:
    std::string m_format = "sha1";
};

}
