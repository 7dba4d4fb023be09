// An HTTPS GitHub remote that wants a sign-in. Git reaches "https://github.com/acme/widget.git"
// through a loopback proxy (http.proxy) whose tunnel shows a "github.com" certificate of the
// test authority (http.sslCAInfo, trusted by this repository's configuration only) and answers
// every request 401. The Git tab never asks for credentials, not even through an askpass
// program; automatic publishing lets the user's askpass program answer and, when the sign-in
// still fails, answers "RETRY: " without the secret.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git_remote_fixture.hpp"
#include "support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrin_test::HttpsTestServer;

constexpr const char* https_url = "https://github.com/acme/widget.git";
constexpr const char* secret = "gho_fakeAskpassSecret42";
// "x-access-token:" and the secret in Basic form, as Git sends what the askpass program said.
constexpr const char* basic_credentials = "Basic eC1hY2Nlc3MtdG9rZW46Z2hvX2Zha2VBc2twYXNzU2VjcmV0NDI=";
constexpr const char* no_prompt_answer
    = "fatal: could not read Username for 'https://github.com': terminal prompts disabled";

class GitHttpsSignInTest : public tavrin_test::GitRemoteFixture {
protected:
    void SetUp() override
    {
        GitRemoteFixture::SetUp();
        m_server = std::make_unique<HttpsTestServer>(
            [this](const HttpsTestServer::Request& request) {
                {
                    std::lock_guard lock(m_mutex);
                    m_targets.push_back(request.target);
                    m_authorizations.push_back(request.header("Authorization").value_or(""));
                }
                HttpsTestServer::Response response;
                response.status = 401;
                response.headers = { { "WWW-Authenticate", "Basic realm=\"GitHub\"" } };
                return response;
            },
            HttpsTestServer::Mode::Tls);
        m_server->set_connect_front(true);
        for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY", "GIT_SSL_NO_VERIFY", "GIT_SSL_CAINFO", "GIT_ASKPASS", "SSH_ASKPASS",
                 "SSH_ASKPASS_REQUIRE", "GIT_TERMINAL_PROMPT" })
            env().unset(name);
        env().set("TAVRIN_FAKE_ASKPASS_LOG", askpass_log().string());
        env().set("TAVRIN_FAKE_ASKPASS_SECRET", secret);
        in_repository(std::string("git config remote.origin.url ") + https_url + " && git config http.proxy "
            + m_server->proxy_url() + " && git config http.sslCAInfo '"
            + tavrin_test::TestCertificates::shared().ca_file.string() + "'");
    }

    fs::path askpass_log() const { return root() / "askpass.log"; }
    static std::string fake_askpass() { return std::string(TAVRIN_FAKES_DIR) + "/fake_askpass"; }

    std::vector<std::string> targets()
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    std::vector<std::string> authorizations()
    {
        std::lock_guard lock(m_mutex);
        return m_authorizations;
    }

    /// Every request came through a tunnel to github.com's HTTPS port.
    void expect_tunnelled_to_github()
    {
        auto tunnels = m_server->tunnels();
        ASSERT_FALSE(tunnels.empty());
        for (const auto& tunnel : tunnels)
            EXPECT_EQ(tunnel, "github.com:443");
        EXPECT_FALSE(targets().empty());
        for (const auto& target : targets())
            EXPECT_EQ(target.rfind("/acme/widget.git/info/refs?service=git-", 0), 0u) << target;
    }

    // Declared before the server, so the server's threads stop before what they record goes.
    std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<std::string> m_authorizations;
    std::unique_ptr<HttpsTestServer> m_server;
};

TEST_F(GitHttpsSignInTest, the_tab_never_asks_for_credentials)
{
    // The user's askpass program named every way Git would find one; the tab runs none of
    // them and Git stops at the first question.
    env().set("GIT_ASKPASS", fake_askpass());
    env().set("SSH_ASKPASS", fake_askpass());
    in_repository("git config core.askPass '" + fake_askpass() + "'");
    auto before = rev("refs/remotes/origin/main");
    commit_named("b.txt", "b\n", "mine");
    auto head = rev("HEAD");

    EXPECT_EQ(fetch(), ordered_json(no_prompt_answer));
    EXPECT_EQ(push(head, "main", https_url), ordered_json(no_prompt_answer));
    EXPECT_EQ(pull(head, "main", https_url), ordered_json(no_prompt_answer));
    EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");

    EXPECT_FALSE(fs::exists(askpass_log())) << tavrin_test::read_file(askpass_log());
    for (const auto& sent : authorizations())
        EXPECT_EQ(sent, "");
    expect_tunnelled_to_github();
    EXPECT_EQ(rev("refs/remotes/origin/main"), before);
    EXPECT_NE(origin_rev("main"), head);
}

TEST_F(GitHttpsSignInTest, publishing_lets_the_askpass_program_answer_and_retries_a_failed_sign_in)
{
    auto bound = call_remote("git_publish_snapshot", { { "cwd", cwd() } });
    ASSERT_TRUE(bound.is_object()) << bound;
    ASSERT_EQ(bound["binding"]["remoteUrl"], https_url);
    auto base = rev("main");
    commit_named("b.txt", "b\n", "mine");
    auto mine = rev("main");

    struct Case {
        std::string name;
        std::string askpass_setup;
        nlohmann::json expected_remote;
        std::string answer;
    };
    const std::string failed_sign_in = "RETRY: fatal: Authentication failed for 'https://github.com/acme/widget.git/'";
    const std::vector<Case> cases {
        { "askpass in the environment, first publication", "env", nullptr, failed_sign_in },
        { "askpass in the environment, leased publication", "env", base, failed_sign_in },
        { "askpass in the configuration", "config", nullptr, failed_sign_in },
        { "no askpass", "", nullptr, std::string("RETRY: ") + no_prompt_answer },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(askpass_log());
        {
            std::lock_guard lock(m_mutex);
            m_authorizations.clear();
        }
        if (c.askpass_setup == "env")
            env().set("GIT_ASKPASS", fake_askpass());
        else
            env().unset("GIT_ASKPASS");
        in_repository(c.askpass_setup == "config" ? "git config core.askPass '" + fake_askpass() + "'"
                                                  : "git config --unset core.askPass; true");

        auto answer = call_remote("git_publish_commit",
            { { "cwd", cwd() }, { "binding", bound["binding"] }, { "branch", "main" }, { "headOid", mine },
                { "remoteBranch", "main" }, { "lastPublishedOid", base }, { "expectedRemoteOid", c.expected_remote } });
        EXPECT_EQ(answer, ordered_json(c.answer));
        EXPECT_EQ(answer.dump().find(secret), std::string::npos);

        if (c.askpass_setup.empty()) {
            EXPECT_FALSE(fs::exists(askpass_log()));
        } else {
            // Asked for the user name, then for the password of that user; Git sent what it
            // was given and the server refused it.
            EXPECT_EQ(tavrin_test::read_file(askpass_log()),
                "Username for 'https://github.com': \nPassword for 'https://x-access-token@github.com': \n");
            auto sent = authorizations();
            EXPECT_NE(std::find(sent.begin(), sent.end(), basic_credentials), sent.end());
        }
        EXPECT_EQ(origin_rev("main"), base);
        EXPECT_EQ(rev("refs/remotes/origin/main"), base);
    }
    expect_tunnelled_to_github();
}

}
