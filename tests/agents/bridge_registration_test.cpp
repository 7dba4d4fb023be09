/*
 * Checks how a registration is written to disk and how the state replaces one registration with
 * the next. It starts with the session file's text in both directions, then covers the owner-only
 * files and the launch built around it. The remaining tests record sessions under one thread id in
 * a ChildAgentState and look at what is carried over, cancelled or deleted. Two signals have to be
 * told apart there: query_cancellation ends one registration, while session_end may be shared by
 * successive ones.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_registrations.hpp"
#include "agents/bridge_session_file.hpp"
#include "agents/shutdown.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

unsigned mode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file type: a regular file with st_mode
    // 0100600 gives 0600.
    return status.st_mode & 07777;
}

BridgeSessionFile sample_file()
{
    return { "http://127.0.0.1:40000/" + std::string(64, 'a'), std::string(64, 'b'), "thread-1", "" };
}

}

TEST(BridgeSessionFileTest, ReadsWhatItWritesAndTakesMissingInstructionsAsEmpty)
{
    auto text = bridge_session_file_text(sample_file());
    // The whole text is compared, so the member names, their order and the presence of an empty
    // instructions member are all fixed.
    EXPECT_EQ(text,
        R"({"url":"http://127.0.0.1:40000/)" + std::string(64, 'a') + R"(","sessionToken":")" + std::string(64, 'b')
            + R"(","sessionId":"thread-1","instructions":""})");
    auto read = parse_bridge_session_file(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url, sample_file().url);
    EXPECT_EQ(read->session_token, std::string(64, 'b'));

    // A member the parser does not know, here other, does not make the file unfit.
    auto without = parse_bridge_session_file(R"({"url":"u","sessionToken":"t","sessionId":"s","other":1})");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->instructions, "");
}

TEST(BridgeSessionFileTest, RefusesFilesThatDoNotFit)
{
    struct Case {
        const char* name;
        const char* text;
    };
    // A repeated url is refused even though a plain JSON parse would accept it and keep one value.
    // Whatever follows the object counts too, whether it is valid JSON or not.
    const Case cases[] = {
        { "no session token", R"({"url":"u","sessionId":"s"})" },
        { "url twice", R"({"url":"u","url":"v","sessionToken":"t","sessionId":"s"})" },
        { "instructions not a string", R"({"url":"u","sessionToken":"t","sessionId":"s","instructions":1})" },
        { "a second value", R"({"url":"u","sessionToken":"t","sessionId":"s"} {})" },
        { "trailing text", R"({"url":"u","sessionToken":"t","sessionId":"s"}x)" },
        { "an array", R"([])" },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_bridge_session_file(std::string(c.text))) << c.name;
    EXPECT_FALSE(parse_bridge_session_file(std::nullopt));
}

TEST(PrivateFileTest, WritesOwnerOnlyAndNeverReplaces)
{
    tavrin_test::TempDir dir;
    auto path = dir.path() / "session.json";
    // With no mask, the mode seen is the one write_private_file itself asks for. A mask of 077
    // would turn a requested 0666 into 0600 and hide the difference. The mask belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    auto old_mask = ::umask(0);
    auto written = write_private_file(path, "first");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(path), 0600u);
    auto again = write_private_file(path, "second");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Could not create the private sub-agent bridge configuration: "));
    EXPECT_EQ(tavrin_test::read_file(path), "first");
}

TEST(RegistrationFilesTest, MakesAPrivateFolderWithBothFiles)
{
    tavrin_test::TempDir dir;
    auto made = create_registration_files(dir.path(), "/opt/tavrin/tavrin-zedi", sample_file(), { "message_parent" });
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->folder.parent_path(), dir.path());
    EXPECT_EQ(made->folder.filename().string().size(), 36u);
    EXPECT_EQ(mode_of(made->folder), 0700u);
    auto session_path = made->folder / "session.json";
    EXPECT_EQ(mode_of(session_path), 0600u);
    EXPECT_EQ(mode_of(made->folder / "mcp.json"), 0600u);
    EXPECT_EQ(tavrin_test::read_file(made->folder / "mcp.json"),
        R"({"mcpServers":{"tavrin_agents":{"args":["--brenvolt-agent-bridge",")" + session_path.string()
            + R"("],"command":"/opt/tavrin/tavrin-zedi","type":"stdio"}}})");
    EXPECT_EQ(tavrin_test::read_file(session_path), bridge_session_file_text(sample_file()));

    const auto& launch = made->launch;
    // ordered_json keeps members as written, where plain json would sort args before name, so this
    // comparison also fixes the order launch_json gives.
    EXPECT_EQ(launch_json(launch).dump(),
        nlohmann::ordered_json::parse(R"({"name":"tavrin_agents","registrationId":")" + launch.registration_id
            + R"(","command":"/opt/tavrin/tavrin-zedi","args":["--brenvolt-agent-bridge",")" + session_path.string() + R"("],"configPath":")"
            + (made->folder / "mcp.json").string() + R"(","toolNames":["message_parent"]})")
            .dump());
    EXPECT_NE(launch.registration_id, made->folder.filename().string());
}

TEST(RegistrationFilesTest, AFolderThatCannotBeMadeIsReported)
{
    tavrin_test::TempDir dir;
    // A regular file in place of the root folder makes creating a folder below it fail for any
    // user, which removed permissions would not do for root.
    tavrin_test::write_file(dir.path() / "root", "not a folder");
    auto made = create_registration_files(dir.path() / "root", "/bin/true", sample_file(), {});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Could not create the sub-agent bridge session: ")) << made.error();
}

class RecordRegistrationTest : public ::testing::Test {
public:
    // Each call gives a session with the same thread id but its own existing folder, so recording
    // a second one is a replacement and a deleted folder can be noticed. The mailbox argument sets
    // both flags, child_thread and parent_messaging, together.
    std::shared_ptr<ChildAgentSession> registration(bool mailbox)
    {
        auto session = std::make_shared<ChildAgentSession>();
        session->session_id = "thread-1";
        session->folder = m_dir.path() / std::to_string(m_next++);
        fs::create_directories(session->folder);
        session->child_thread = mailbox;
        session->parent_messaging = mailbox;
        return session;
    }

    ChildAgentState m_state;
    tavrin_test::TempDir m_dir;
    int m_next = 0;
};

TEST_F(RecordRegistrationTest, ASecondStartTakesOverTheThreadsChildrenAndEndsTheFirst)
{
    auto first = registration(false);
    // The first set names known children and the second finished ones. After both calls known is
    // {child-a} plus {child-b}, and finished stays {child-a} because the second call adds none.
    run_task(record_registration(m_state, first, { "child-a" }, { "child-a" }));
    auto second = registration(false);
    run_task(record_registration(m_state, second, { "child-b" }, {}));

    EXPECT_EQ((**m_state.sessions->try_lock()).at("thread-1"), second);
    // Both registrations point at the same record, not at equal copies, so a change made through
    // one is seen through the other.
    EXPECT_EQ(first->children, second->children);
    auto children = second->children->try_lock();
    EXPECT_EQ((*children)->known_children, (std::set<std::string> { "child-a", "child-b" }));
    EXPECT_EQ((*children)->finished_children, (std::set<std::string> { "child-a" }));
    EXPECT_FALSE(fs::exists(first->folder));
    EXPECT_TRUE(first->query_cancellation.is_set());
    EXPECT_FALSE(second->query_cancellation.is_set());
    // The session goes on: its end is shared, and ending it later ends both.
    EXPECT_FALSE(first->session_end.is_set());
    second->session_end.set();
    EXPECT_TRUE(first->session_end.is_set());
}

TEST_F(RecordRegistrationTest, AReplacedChildMailboxEndsAndItsSuccessorStartsFresh)
{
    auto first = registration(true);
    run_task(record_registration(m_state, first, {}, {}));
    auto second = registration(true);
    run_task(record_registration(m_state, second, {}, {}));
    // Unlike an ordinary session, a child with parent messaging does not hand its session_end on:
    // the first one is set and the successor has its own, still unset.
    EXPECT_TRUE(first->session_end.is_set());
    EXPECT_FALSE(second->session_end.is_set());
    EXPECT_TRUE(first->ended());
    EXPECT_FALSE(second->ended());
}

TEST_F(RecordRegistrationTest, AFinishedChildWithAFollowUpTurnIsNotMarkedFinished)
{
    auto first = registration(false);
    (**first->children->try_lock()).activations["child-a"] = "turn-1";
    // child-a is named as finished but has an activation, turn-1, so recording leaves it out;
    // child-b has none and is marked.
    run_task(record_registration(m_state, first, {}, { "child-a", "child-b" }));
    EXPECT_EQ((**first->children->try_lock()).finished_children, (std::set<std::string> { "child-b" }));
}

TEST_F(RecordRegistrationTest, EndedRegistrationsAreNotFound)
{
    auto session = registration(false);
    run_task(record_registration(m_state, session, {}, {}));
    EXPECT_TRUE(run_task(find_bridge_registration(m_state, session->folder / "mcp.json")));
    // Cancelling is enough: the test removes nothing from the state, yet the same path no longer
    // finds the session.
    session->query_cancellation.set();
    EXPECT_FALSE(run_task(find_bridge_registration(m_state, session->folder / "mcp.json")));
}

TEST_F(RecordRegistrationTest, AtExitEveryRegistrationEndsAndItsFolderGoes)
{
    auto session = registration(false);
    run_task(record_registration(m_state, session, {}, {}));
    // Called directly and not through run_task, so its effects must be complete when it returns.
    shutdown_bridge_sessions_at_exit(m_state);
    EXPECT_TRUE(session->session_end.is_set());
    EXPECT_TRUE(session->query_cancellation.is_set());
    EXPECT_FALSE(fs::exists(session->folder));
    EXPECT_TRUE((**m_state.sessions->try_lock()).empty());
}
