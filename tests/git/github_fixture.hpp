#pragma once

// The real GitHub CLI against the loopback stand-in of GitHub's API (tests/peers/stand_ins):
// gh inherits a proxy whose tunnels lead to the stand-in, trusts its test authority, and reads
// its sign-in from a private configuration folder, as it would in a terminal.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/github/cli.hpp"
#include "git_workspace_fixture.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

/// The stand-in's default world: the account "octocat" (token "gho_octocat") and the
/// repository "octo/demo" with an open, a merged and a closed pull request.
inline nlohmann::json github_fixtures()
{
    return nlohmann::json::parse(R"({
      "tokens": {"gho_octocat": {"login": "octocat", "name": "The Octocat", "email": "octocat@example.invalid",
                                 "avatar_url": "https://avatars.example.invalid/u/1", "html_url": "https://github.com/octocat"}},
      "repositories": {
        "octo/demo": {"default_branch": "main", "permissions": {"admin": true, "maintain": true, "push": true, "triage": true, "pull": true},
          "allow_squash_merge": true, "allow_merge_commit": false, "allow_rebase_merge": true, "allow_auto_merge": true,
          "pulls": [
            {"number": 1, "title": "Add the widget", "state": "OPEN", "headRefName": "widget", "baseRefName": "main",
             "headRefOid": "1111111111111111111111111111111111111111", "author": "octocat", "mergeable": "MERGEABLE",
             "mergeStateStatus": "CLEAN", "reviewDecision": "APPROVED", "body": "Adds it.",
             "checks": [{"__typename": "CheckRun", "name": "build", "status": "COMPLETED", "conclusion": "SUCCESS", "detailsUrl": "https://ci.example.invalid/1"},
                        {"__typename": "StatusContext", "context": "lint", "state": "SUCCESS", "targetUrl": "https://ci.example.invalid/2"}]},
            {"number": 2, "title": "Old fix", "state": "MERGED", "headRefName": "fix", "baseRefName": "main", "author": "hubot"},
            {"number": 3, "title": "Dropped idea", "state": "CLOSED", "headRefName": "idea", "baseRefName": "main", "author": "octocat"},
            {"number": 4, "title": "Fork change", "state": "OPEN", "headRefName": "shared", "baseRefName": "main", "author": "mona",
             "headOwner": "mona", "mergeable": "MERGEABLE", "mergeStateStatus": "BLOCKED"},
            {"number": 5, "title": "Own change", "state": "OPEN", "headRefName": "shared", "baseRefName": "main", "author": "octocat",
             "mergeable": "CONFLICTING", "mergeStateStatus": "DIRTY", "reviewDecision": "REVIEW_REQUIRED"}
          ]},
        "octo/writer": {"default_branch": "main", "permissions": {"admin": false, "maintain": false, "push": true, "triage": true, "pull": true},
          "squashMergeAllowed": true, "mergeCommitAllowed": false, "rebaseMergeAllowed": true,
          "pulls": [{"number": 7, "title": "Writer change", "state": "OPEN", "headRefName": "w", "baseRefName": "main", "author": "octocat",
                     "mergeable": "MERGEABLE", "mergeStateStatus": "CLEAN"}]}
      }})");
}

class GitHubFixture : public GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        GitWorkspaceFixture::SetUp();
        std::filesystem::create_directories(gh_config());
        auto fixtures_file = stand_in_folder().parent_path() / "github-fixtures.json";
        write_file(fixtures_file, fixtures().dump());
        m_stand_in = std::make_unique<ChildProcess>(ChildProcess::start(TAVRIN_NODE_EXECUTABLE,
            { TAVRIN_STAND_INS_DIR "/github_stand_in.mjs", stand_in_folder().string(), fixtures_file.string() },
            ChildProcess::Group::OwnGroup));
        auto line = nlohmann::json::parse(m_stand_in->read_line());
        env().set("HTTPS_PROXY", line.at("proxy").get<std::string>());
        env().set("SSL_CERT_FILE", line.at("ca").get<std::string>());
        env().set("GH_CONFIG_DIR", gh_config().string());
        for (const char* name : { "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_REPO", "GH_HOST",
                 "TAVRIN_VAZI_GH_PATH", "BRENVOLT_GH_PATH", "NO_PROXY", "no_proxy", "https_proxy", "HTTP_PROXY", "http_proxy",
                 "GIT_SSH_COMMAND" })
            env().unset(name);
        env().set("GH_NO_UPDATE_NOTIFIER", "1");
        // gh keeps answers it cached (its introspection among them) under the temporary folder.
        std::filesystem::create_directories(home().parent_path() / "tmp");
        env().set("TMPDIR", (home().parent_path() / "tmp").string());
        forget_gh();
    }

    void TearDown() override
    {
        m_stand_in.reset();
        forget_gh();
    }

    /// The fixtures the stand-in starts from; a test class may give others.
    virtual nlohmann::json fixtures() const { return github_fixtures(); }

    std::filesystem::path stand_in_folder() const { return home().parent_path() / "github-stand-in"; }
    std::filesystem::path gh_config() const { return home().parent_path() / "gh-config"; }

    /// Signs gh in with `token` as "octocat", cloning over `protocol`.
    void sign_in(const std::string& token = "gho_octocat", const std::string& protocol = "https")
    {
        write_file(gh_config() / "hosts.yml",
            "github.com:\n    oauth_token: " + token + "\n    user: octocat\n    git_protocol: " + protocol + "\n");
    }

    /// Forgets the located gh, so the next lookup reads the environment again.
    static void forget_gh() { tavrin_vazi_lib::github::GITHUB_BINARY_CACHE().entry.reset(); }

    /// A shell script in place of gh (through TAVRIN_VAZI_GH_PATH).
    void use_fake_gh(const std::string& body)
    {
        auto path = fake_bin() / "gh";
        write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        env().set("TAVRIN_VAZI_GH_PATH", path.string());
        forget_gh();
    }

    /// The API requests the stand-in received, in order.
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(stand_in_folder() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    /// The GraphQL operations and REST paths the stand-in received, in order.
    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        for (const auto& request : requests())
            names.push_back(request.at("operation").is_string() ? request.at("operation").get<std::string>()
                                                                 : request.at("method").get<std::string>() + " " + request.at("path").get<std::string>());
        return names;
    }

    /// The command's answer (a value or ordered text) as ordered JSON, or its sentence as a JSON string.
    static nlohmann::ordered_json call(const char* name, const nlohmann::json& arguments)
    {
        auto result = run_command(name, arguments);
        if (!result)
            return nlohmann::ordered_json(result.error());
        if (auto* text = std::get_if<tavrin_vazi_lib::JsonText>(&*result))
            return nlohmann::ordered_json::parse(text->text);
        return nlohmann::ordered_json::parse(std::get<nlohmann::json>(*result).dump());
    }

    /// Points the repository's origin at `url`.
    void set_origin(const std::string& url) { git_raw({ "remote", "add", "origin", url }); }

private:
    std::unique_ptr<ChildProcess> m_stand_in;
};

}
