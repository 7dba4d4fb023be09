/*
 * Exercises the life of a sub-agent session: decoding its options, checking its crew and model
 * notes, then registering, reusing, replacing, revoking and ending it. The option tests call the
 * decoder and validators directly, mostly from tables of small changes to a valid value. The
 * session tests run the real registration against a temporary data folder, then compare three
 * views of the result: the returned launch, the session recorded in the shared state, and the
 * files on disk. A session has to be started before it can be looked up, and a pointer taken
 * before a replacement or an end is what lets a test inspect the old one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_catalog.hpp"
#include "agents/bridge_registrations.hpp"
#include "agents/live_bridge_server.hpp"
#include "agents/session_start.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

std::expected<ChildAgentSessionOptions, std::string> read_options(const json& value)
{
    return argument_decoding::Decoder<ChildAgentSessionOptions>::decode(value);
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string rather than an error.
std::string file_text(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
// special bit also breaks a comparison with 0700. If stat fails, the zeroed struct yields 0 along
// with the failed expectation.
unsigned registration_mode(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// The defaults make a destination that passes validation, so a test spells out only what it wants
// to differ.
ChildAgentTarget crew_target(std::string id, std::string provider = "openai", std::string model = "gpt-x")
{
    ChildAgentTarget made;
    made.id = std::move(id);
    made.provider = std::move(provider);
    made.model = std::move(model);
    return made;
}

class SessionStartTest : public ::testing::Test {
protected:
    SessionStartTest()
        : m_data("XDG_DATA_HOME", m_home.path().c_str())
    {
    }

    // A root thread with one destination and a real project folder. It is the valid starting point
    // that the refusal table spoils one rule at a time.
    ChildAgentSessionOptions root_options()
    {
        ChildAgentSessionOptions options;
        options.session_id = "thread-1";
        options.targets = { crew_target("alpha") };
        options.max_concurrent = 2;
        options.project_path = m_project.path().string();
        options.provider = "claude";
        return options;
    }

    // A child thread that has neither crew nor project and can only message its parent. Each call
    // builds equal options, which the reuse test depends on.
    ChildAgentSessionOptions mailbox_options()
    {
        ChildAgentSessionOptions options;
        options.session_id = "child-1";
        options.max_concurrent = 1;
        options.child_thread = true;
        options.parent_messaging = true;
        options.provider = "openai";
        return options;
    }

    // Takes the options by value, so a test can go on changing its own copy and register the same
    // thread again.
    std::expected<ChildAgentLaunch, std::string> start(ChildAgentSessionOptions options)
    {
        return run_task(register_session(state, application_bridge_services(state), std::move(options)));
    }

    // Gives null for an unknown id. The returned pointer shares ownership, so a session stays
    // readable after the state has replaced or forgotten it.
    std::shared_ptr<ChildAgentSession> recorded(const std::string& id)
    {
        auto& sessions = **state->sessions->try_lock();
        auto found = sessions.find(id);
        return found == sessions.end() ? nullptr : found->second;
    }

    // Declared before m_data because members are built in this order and the variable takes its
    // value from this path. In reverse, the variable's guard is destroyed while the folder object
    // still exists.
    tavrin_test::TempDir m_home;
    tavrin_test::TempDir m_project;
    tavrin_test::ScopedEnv m_data;
    std::shared_ptr<ChildAgentState> state = std::make_shared<ChildAgentState>();
};

}

TEST(SessionOptionsTest, ReadsDefaultsAndRefusesWhatTheRecordDoesNotAllow)
{
    // The unknown key "extra" is ignored, and a limit of 0 is read as it stands; raising it to 1
    // is left to registration.
    auto least = read_options(json::parse(R"({"sessionId":"s","targets":[{"id":"a","provider":"openai","extra":1}],"maxConcurrent":0})"));
    ASSERT_TRUE(least) << least.error();
    EXPECT_TRUE(least->model_guidance.empty());
    EXPECT_TRUE(least->known_children.empty());
    EXPECT_FALSE(least->project_path);
    EXPECT_EQ(least->permission, "ask");
    EXPECT_FALSE(least->child_thread || least->parent_messaging || least->collaboration_v2 || least->native_delegation);
    EXPECT_EQ(least->provider, "");
    EXPECT_EQ(least->max_concurrent, 0u);
    const auto& read_target = least->targets.at(0);
    EXPECT_EQ(read_target.reasoning_mode, "inherit");
    EXPECT_EQ(read_target.reasoning_effort, "medium");
    EXPECT_EQ(read_target.reasoning_max_effort, "high");
    EXPECT_FALSE(read_target.auto_compact_tokens);

    // The same record may come as an array matched by position, both for the session and for its
    // targets. Fields after the last given value keep their defaults, but "too few values" below
    // shows that the required ones cannot be left out.
    auto as_array = read_options(json::parse(R"(["s",[["a","claude","m"]],[],3,[],[],null,"full"])"));
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->permission, "full");
    EXPECT_EQ(as_array->targets.at(0).model, "m");

    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // A null error means only the refusal matters, not its wording. Leaving autoCompactTokens out
    // is fine, as checked above, yet an explicit null is refused, and 2.0 is refused although it
    // is a whole number.
    const Case refused[] = {
        { "compaction given as null", R"({"sessionId":"s","targets":[{"id":"a","provider":"openai","autoCompactTokens":null}],"maxConcurrent":1})",
            "invalid type: null, expected u64" },
        { "a fraction as the limit", R"({"sessionId":"s","targets":[],"maxConcurrent":2.0})", nullptr },
        { "a negative limit", R"({"sessionId":"s","targets":[],"maxConcurrent":-1})", nullptr },
        { "no limit", R"({"sessionId":"s","targets":[]})", "missing field `maxConcurrent`" },
        { "a target without provider", R"({"sessionId":"s","targets":[{"id":"a"}],"maxConcurrent":1})", "missing field `provider`" },
        { "too few values", R"(["s",[]])", nullptr },
    };
    for (const auto& c : refused) {
        auto read = read_options(json::parse(c.text));
        ASSERT_FALSE(read) << c.name;
        if (c.error) {
            EXPECT_EQ(read.error(), c.error) << c.name;
        }
    }
    auto compaction = read_options(json::parse(R"({"sessionId":"s","targets":[{"id":"a","provider":"openai","autoCompactTokens":200000}],"maxConcurrent":1})"));
    ASSERT_TRUE(compaction);
    EXPECT_EQ(compaction->targets.at(0).auto_compact_tokens, 200000u);
}

TEST(SessionOptionsTest, ChecksTheCrew)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<ChildAgentTarget>&)> change;
        const char* error;
    };
    // Each change is applied to a list holding just the valid "alpha". A null error means the list
    // must pass, except for the 41-byte name, which the loop handles by itself.
    const Case cases[] = {
        { "a one-letter name", [](auto& t) { t[0].id = "a"; }, nullptr },
        { "25 destinations",
            [](auto& t) {
                // The loop adds d1 to d24 to the existing alpha, which makes 25, one more than
                // allowed.
                for (int i = 1; i < 25; ++i)
                    t.push_back(crew_target("d" + std::to_string(i)));
            },
            "A thread may allow at most 24 cross-provider destinations." },
        { "a name starting with a hyphen", [](auto& t) { t[0].id = "-a"; }, "`-a` is not a valid sub-agent destination name." },
        { "a capital letter", [](auto& t) { t[0].id = "Alpha"; }, "`Alpha` is not a valid sub-agent destination name." },
        { "41 bytes", [](auto& t) { t[0].id = std::string(41, 'a'); }, nullptr },
        { "a name used twice", [](auto& t) { t.push_back(crew_target("alpha", "claude")); }, "Duplicate sub-agent destination `alpha`." },
        { "an unknown provider", [](auto& t) { t[0].provider = "OpenAI"; }, "`OpenAI` is not a provider Tavrin Zedi can start." },
        { "a long label", [](auto& t) { t[0].label = std::string(81, 'l'); },
            "The `alpha` destination has an oversized model, label, or description." },
        { "compaction below its range comes before Cursor",
            [](auto& t) {
                // This breaks two rules at once, since 99999 is one below the lowest window and
                // Cursor accepts no window at all. The range sentence has to win.
                t[0].provider = "cursor";
                t[0].auto_compact_tokens = 99999;
            },
            "The `alpha` destination's autoCompactTokens must be an integer between 100000 and 1000000." },
        { "compaction with Cursor",
            [](auto& t) {
                // 200000 lies within the range, so only the Cursor rule is left to refuse it.
                t[0].provider = "cursor";
                t[0].auto_compact_tokens = 200000;
            },
            "The `alpha` destination uses Cursor, which cannot honor an explicit auto-compaction window." },
        { "an unknown effort", [](auto& t) { t[0].reasoning_max_effort = "High"; }, "The `alpha` destination has an invalid reasoning policy." },
    };
    for (const auto& c : cases) {
        std::vector<ChildAgentTarget> targets { crew_target("alpha") };
        c.change(targets);
        auto checked = validate_targets(targets);
        // The expected sentence contains the generated name and is built here, because the table
        // holds only plain character pointers.
        if (std::string(c.name) == "41 bytes") {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "`" + std::string(41, 'a') + "` is not a valid sub-agent destination name.");
        } else if (c.error) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name;
        }
    }
}

TEST(SessionOptionsTest, CapturesOneNotePerUsedModel)
{
    // Alpha and beta share the model openai / gpt-x, so the one note that fits them must be
    // captured once and not per destination.
    std::vector<ChildAgentTarget> targets { crew_target("alpha"), crew_target("beta"), crew_target("gamma", "claude", "") };
    // The first note belongs to a model no destination uses, and the third is blank after
    // trimming; both are dropped. In the second, each run of spaces, tabs and newlines shrinks to
    // one space and the ends are trimmed.
    auto captured = captured_model_guidance(targets,
        { { "claude", "unused", "dropped" }, { "openai", "gpt-x", "  Fast,\n\tbut   terse. " }, { "openai", "blank", " \n " } });
    ASSERT_TRUE(captured) << captured.error();
    ASSERT_EQ(captured->size(), 1u);
    EXPECT_EQ(captured->at(0).note, "Fast, but terse.");

    // The models are renamed m0 to m24, so the count is what refuses the list and not the
    // duplicate check. With one removed, 24 pass even though no destination uses them.
    std::vector<ChildAgentModelGuidance> many(25, { "openai", "m", "" });
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].model = "m" + std::to_string(i);
    EXPECT_EQ(captured_model_guidance(targets, many).error(), "A thread may carry at most 24 sub-agent model notes.");
    many.pop_back();
    EXPECT_TRUE(captured_model_guidance(targets, many));

    struct Case {
        ChildAgentModelGuidance note;
        bool accepted;
    };
    // The length pair sits on the boundary: 2048 characters pass and 2049 do not. Provider names
    // are matched with their case, and a model of spaces counts as missing.
    const Case cases[] = {
        { { "openai", "   ", "x" }, false },
        { { "OpenAI", "m", "x" }, false },
        { { "openai", "m", std::string(2048, 'x') }, true },
        { { "openai", "m", std::string(2049, 'x') }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(captured_model_guidance(targets, { c.note }).has_value(), c.accepted) << c.note.model << c.note.note.size();
    // There are no destinations here, so duplicates are refused even among notes that would be
    // dropped as unused.
    EXPECT_EQ(captured_model_guidance({}, { { "openai", "z", "a" }, { "openai", "z", "b" } }).error(),
        "Duplicate sub-agent model note for `openai` / `z`.");
}

TEST_F(SessionStartTest, WritesPrivateFilesAndRecordsTheRegistration)
{
    // With an empty mask, the modes checked below can only come from what registration asks for
    // itself. The mask belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    auto old_mask = ::umask(0);
    auto launch = start(root_options());
    ::umask(old_mask);
    ASSERT_TRUE(launch) << launch.error();
    auto session = recorded("thread-1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->registration_id, launch->registration_id);
    EXPECT_EQ(launch->name, "tavrin_agents");
    EXPECT_EQ(launch->command, bridge_executable().string());
    ASSERT_EQ(launch->args.size(), 2u);
    EXPECT_EQ(launch->args[0], "--brenvolt-agent-bridge");
    EXPECT_EQ(fs::path(launch->args[1]), session->folder / "session.json");
    EXPECT_EQ(fs::path(launch->config_path), session->folder / "mcp.json");
    // Two levels up, because a folder for the process lies between child-agents and the
    // registration's own folder.
    EXPECT_EQ(session->folder.parent_path().parent_path(), m_home.path() / "dev.tavrin.zedi" / "child-agents");
    EXPECT_EQ(registration_mode(session->folder), 0700u);
    EXPECT_EQ(registration_mode(session->folder / "session.json"), 0600u);
    EXPECT_EQ(registration_mode(session->folder / "mcp.json"), 0600u);
    // The whole text is compared, so the configuration may hold nothing more than the command and
    // the path to session.json. The session token is found in that other file. Keys appear sorted,
    // as the JSON library keeps them.
    EXPECT_EQ(file_text(launch->config_path), R"({"mcpServers":{"tavrin_agents":{"args":["--brenvolt-agent-bridge",")" + launch->args[1]
            + R"("],"command":")" + launch->command + R"(","type":"stdio"}}})");
    auto file = parse_bridge_session_file(file_text(launch->args[1]));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->session_token, session->session_token);
    EXPECT_EQ(file->session_token.size(), 64u);
    EXPECT_EQ(file->session_id, "thread-1");
    EXPECT_TRUE(file->url.starts_with("http://127.0.0.1:"));
    // Rebuilding the catalog from the recorded session ties both outputs together: the
    // instructions in the file and the tool names in the launch must describe the same set of
    // tools.
    auto catalog = bridge_tool_catalog(catalog_options(*session));
    EXPECT_EQ(file->instructions, bridge_instructions(catalog, "claude"));
    EXPECT_EQ(launch->tool_names, catalog_tool_names(catalog));
    // Compared in canonical form, since the temporary path may itself run through a symlink.
    EXPECT_EQ(session->execution_folder, fs::canonical(m_project.path()));
    EXPECT_EQ(session->max_concurrent, 2u);
    // A server counts as live by its name, command and arguments together, which are exactly what
    // the launch handed out.
    EXPECT_TRUE(run_task(is_live_bridge_server(*state, { "tavrin_agents", launch->command, launch->args })));
    // An ordered object is used for the expected text, so this also fixes the order of the keys.
    EXPECT_EQ(launch_json(*launch).dump(),
        nlohmann::ordered_json({ { "name", "tavrin_agents" }, { "registrationId", launch->registration_id }, { "command", launch->command },
                                   { "args", launch->args }, { "configPath", launch->config_path }, { "toolNames", launch->tool_names } })
            .dump());
}

TEST_F(SessionStartTest, RefusesOptionsItCannotServe)
{
    struct Case {
        const char* name;
        std::function<void(ChildAgentSessionOptions&)> change;
        std::string error;
    };
    // Each case starts from root_options, which carries a crew. Cases about other rules for child
    // threads or mailboxes clear the crew first, because a child thread with a crew has a refusal
    // of its own.
    const Case cases[] = {
        { "a session id of 65 bytes", [](auto& o) { o.session_id = std::string(65, 's'); }, "A sub-agent session needs a session identity." },
        { "a blank session id", [](auto& o) { o.session_id = "   "; }, "A sub-agent session needs a session identity." },
        { "an invalid crew", [](auto& o) { o.targets[0].id = "A"; }, "`A` is not a valid sub-agent destination name." },
        { "a permission in capitals", [](auto& o) { o.permission = "Full"; }, "Unknown language-tool permission mode." },
        { "a child thread with a crew", [](auto& o) { o.child_thread = true; }, "A child thread cannot acquire delegation tools." },
        { "native delegation with a crew", [](auto& o) { o.native_delegation = true; }, "Native delegation cannot also acquire Tavrin crew tools." },
        { "a mailbox for a root thread",
            [](auto& o) {
                o.targets.clear();
                o.parent_messaging = true;
            },
            "Only a Tavrin Zedi child thread can message a parent agent." },
        { "a mailbox with native delegation",
            [](auto& o) {
                o.targets.clear();
                // A child thread with a mailbox is allowed, so native delegation is the one
                // setting left to refuse.
                o.child_thread = o.parent_messaging = o.native_delegation = true;
            },
            "A managed child mailbox cannot also acquire native delegation authority." },
        { "managed conversations for a child",
            [](auto& o) {
                o.targets.clear();
                // Here too the first two settings are valid together, and the managed conversation
                // is what a child may not have.
                o.child_thread = o.parent_messaging = o.collaboration_v2 = true;
            },
            "Managed sub-agent conversations require a managed root thread." },
        { "an unknown provider", [](auto& o) { o.provider = "Claude"; }, "Unknown language-tool provider." },
        { "a missing project", [](auto& o) { o.project_path = "/nonexistent/project"; }, "The project execution folder is unavailable." },
        { "an empty project path", [](auto& o) { o.project_path = ""; }, "The project execution folder is unavailable." },
        { "a project that is a file", [](auto& o) { o.project_path = "/proc/self/exe"; }, "The project execution folder must be a directory." },
        { "a model note twice",
            [](auto& o) {
                o.model_guidance = { { "openai", "m", "a" }, { "openai", "m", "b" } };
            },
            "Duplicate sub-agent model note for `openai` / `m`." },
    };
    for (const auto& c : cases) {
        auto options = root_options();
        c.change(options);
        auto launch = start(options);
        ASSERT_FALSE(launch) << c.name;
        EXPECT_EQ(launch.error(), c.error) << c.name;
    }
    EXPECT_TRUE((**state->sessions->try_lock()).empty());
    // The process folder may be missing or present but empty; what must not remain is a
    // registration inside it. The existence check comes first because is_empty throws for a
    // missing path.
    EXPECT_FALSE(fs::exists(m_home.path() / "dev.tavrin.zedi" / "child-agents" / std::to_string(::getpid())) &&
        !fs::is_empty(m_home.path() / "dev.tavrin.zedi" / "child-agents" / std::to_string(::getpid())));

    // Notes a child thread would refuse are never looked at.
    auto child = mailbox_options();
    // Thirty identical notes break both the limit of 24 and the rule against duplicates, so a
    // successful start proves they were skipped.
    child.model_guidance.assign(30, { "openai", "m", "x" });
    EXPECT_TRUE(start(child));
}

TEST_F(SessionStartTest, ClampsTheConcurrencyLimit)
{
    auto options = root_options();
    // Out-of-range limits are adjusted rather than refused: 0 becomes 1 and 100 becomes 24. The
    // second start replaces the first registration of the same thread.
    options.max_concurrent = 0;
    ASSERT_TRUE(start(options));
    EXPECT_EQ(recorded("thread-1")->max_concurrent, 1u);
    options.max_concurrent = 100;
    ASSERT_TRUE(start(options));
    EXPECT_EQ(recorded("thread-1")->max_concurrent, 24u);
}

TEST_F(SessionStartTest, ReplacesARegistrationAndKeepsTheThreadsChildren)
{
    auto options = root_options();
    options.known_children = { "child-a" };
    options.finished_children = { "child-a" };
    auto first = start(options);
    ASSERT_TRUE(first);
    // Kept before the second start, which removes this session from the state and deletes its
    // folder.
    auto old = recorded("thread-1");
    // The second start names only child-b and no finished child, so child-a can appear afterwards
    // only if the thread's earlier record was kept.
    options.known_children = { "child-b" };
    options.finished_children.clear();
    auto second = start(options);
    ASSERT_TRUE(second);
    auto now = recorded("thread-1");
    EXPECT_NE(second->registration_id, first->registration_id);
    EXPECT_NE(now->session_token, old->session_token);
    EXPECT_NE(now->folder, old->folder);
    EXPECT_FALSE(fs::exists(old->folder));
    EXPECT_TRUE(old->query_cancellation.is_set());
    // Both registrations point to the same children object, so the new names are merged into it:
    // child-a and child-b are known, and child-a stays finished.
    EXPECT_EQ(now->children, old->children);
    EXPECT_EQ((**now->children->try_lock()).known_children, (std::set<std::string> { "child-a", "child-b" }));
    EXPECT_EQ((**now->children->try_lock()).finished_children, (std::set<std::string> { "child-a" }));
}

TEST_F(SessionStartTest, HandsAnUnchangedChildMailboxItsOwnLaunchAgain)
{
    auto first = start(mailbox_options());
    ASSERT_TRUE(first) << first.error();
    auto folder = recorded("child-1")->folder;
    auto again = start(mailbox_options());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->registration_id, first->registration_id);
    EXPECT_EQ(again->config_path, first->config_path);
    // Counts the registration folders of this process. A second one would mean that files were
    // written although the launch was reused.
    std::size_t folders = std::distance(fs::directory_iterator(folder.parent_path()), fs::directory_iterator());
    EXPECT_EQ(folders, 1u) << "nothing new is written";

    struct Case {
        const char* name;
        std::function<void(ChildAgentSessionOptions&, const fs::path& folder)> change;
    };
    // Each case spoils one condition for reuse: the options, the file on disk, or a registration
    // that has not been cancelled. All of them must still start, but under a new registration id.
    const Case cases[] = {
        { "another provider", [](auto& o, auto&) { o.provider = "claude"; } },
        { "an edited mcp.json",
            [](auto&, auto& f) {
                // Read before the stream below truncates the file. Cutting the last three
                // characters removes the closing braces, and the appended text adds a key to the
                // server entry and closes them again, so the file stays valid JSON and differs
                // only in content.
                auto text = file_text(f / "mcp.json");
                fs::permissions(f / "mcp.json", fs::perms::owner_read | fs::perms::owner_write);
                std::ofstream(f / "mcp.json", std::ios::trunc) << text.substr(0, text.size() - 3) << R"(,"x":1}}})";
            } },
        { "a revoked registration", [this](auto&, auto&) { recorded("child-1")->query_cancellation.set(); } },
    };
    for (const auto& c : cases) {
        // Begins each round with a plain mailbox registration, so that what an earlier case
        // changed does not decide the result of the next.
        auto before = start(mailbox_options());
        ASSERT_TRUE(before);
        auto options = mailbox_options();
        // The change runs after the first start because two of the cases act on the live
        // registration or its files and not on the options.
        c.change(options, recorded("child-1")->folder);
        auto after = start(options);
        ASSERT_TRUE(after) << c.name;
        EXPECT_NE(after->registration_id, before->registration_id) << c.name;
    }
}

TEST_F(SessionStartTest, EndingASessionForgetsItAndDeletesItsFolder)
{
    auto launch = start(root_options());
    ASSERT_TRUE(launch);
    // Taken while the session is still recorded; afterwards this pointer is the only way to see
    // its flags and its folder path.
    auto session = recorded("thread-1");
    run_task(end_bridge_session(*state, "thread-1"));
    EXPECT_FALSE(recorded("thread-1"));
    EXPECT_TRUE(session->session_end.is_set());
    EXPECT_TRUE(session->query_cancellation.is_set());
    EXPECT_FALSE(fs::exists(session->folder));
    EXPECT_FALSE(run_task(is_live_bridge_server(*state, { "tavrin_agents", launch->command, launch->args })));
    // Ending a session that is already gone must pass quietly.
    run_task(end_bridge_session(*state, "thread-1"));
}

TEST_F(SessionStartTest, RevokesOnlyAManagedRootRegistration)
{
    auto options = root_options();
    ASSERT_TRUE(start(options));
    EXPECT_EQ(run_task(revoke_root_registration(*state, "thread-1", std::nullopt)), false) << "not a managed root";
    options.collaboration_v2 = true;
    auto launch = start(options);
    ASSERT_TRUE(launch);
    // A registration id that does not match the current one leaves the session alone, so a late
    // request for an older registration cannot revoke its successor.
    EXPECT_EQ(run_task(revoke_root_registration(*state, "thread-1", std::string("other"))), false);
    EXPECT_EQ(run_task(revoke_root_registration(*state, "thread-2", std::nullopt)), false);
    EXPECT_EQ(run_task(revoke_root_registration(*state, "thread-1", launch->registration_id)), true);
    // Revoking differs from ending: the session stays recorded and only its queries are cancelled,
    // while session_end remains unset.
    auto session = recorded("thread-1");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->query_cancellation.is_set());
    EXPECT_FALSE(session->session_end.is_set());
    // Without a registration id, whichever registration the thread has is meant. Repeating the
    // revocation still answers true.
    EXPECT_EQ(run_task(revoke_root_registration(*state, "thread-1", std::nullopt)), true) << "again";
    // A blank thread id is an error, unlike an unknown one, which simply answers false.
    EXPECT_EQ(run_task(revoke_root_registration(*state, " ", std::nullopt)).error(),
        "A root registration revocation needs its captured session identity.");
    // The bare result converts to whether it holds a value, so this expects an error and not an
    // answer of false.
    EXPECT_FALSE(run_task(revoke_root_registration(*state, "thread-1", std::string(""))));
}
