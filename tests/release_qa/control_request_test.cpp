/*
 * Covers the control channel through which a request file tells a release-QA run to focus or
 * close. The stages are tested in order: parsing checks the shape of the bytes, acceptance checks
 * identity and action, ControlChannel polls the file in a real opened profile, and
 * begin_control_action records the request and returns what to do. Channel tests call start before
 * poll, because a request already present at start is treated as left over. Results are read back
 * from the profile's events.jsonl.
 */
#include "release_qa/control_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

using tavrin_test::write_private_file;
namespace fs = std::filesystem;

const std::string profile_id = tavrin_test::qa_profile_id;
// A version 4 UUID, shown by the 4 that opens its third group. Acceptance refuses other versions.
const std::string nonce = "0d9a3c8e-5b1f-4a2e-8c7d-6e5f4a3b2c1d";

// Builds the text by hand so that tests can produce JSON a library object could not hold, such as
// a repeated key. The extra text goes in unescaped after the nonce, so it must begin with a comma,
// as in ,"runId":null.
std::string request_json(const std::string& action, const std::string& request_nonce = nonce,
    const std::string& extra = "", const std::string& id = profile_id)
{
    return R"({"schemaVersion":1,"action":")" + action + R"(","profileId":")" + id + R"(","nonce":")" + request_nonce
        + "\"" + extra + "}";
}

TEST(ControlRequestParsing, what_counts_as_a_control_request)
{
    struct Case {
        std::string bytes;
        bool parses;
    };
    // Trailing spaces are valid JSON, so padding to 4,096 bytes changes only the size. One more
    // space then fails on length alone.
    std::string at_limit = request_json("focus");
    at_limit.append(4096 - at_limit.size(), ' ');
    // Parsing judges form, not meaning: unknown keys and unknown actions pass, and a null runId is
    // allowed. A runId that is present must otherwise be a UUID string, UUIDs need their hyphens,
    // schemaVersion must be a non-negative integer, and the nonce is required.
    const std::vector<Case> cases {
        { request_json("focus"), true },
        { request_json("anything"), true },   // the action is checked later
        { request_json("close", nonce, R"(,"runId":null)"), true },
        { request_json("close", nonce, R"(,"unknown":{"a":[1,2]})"), true },
        { request_json("close", nonce, R"(,"runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d")"), true },
        { at_limit, true },
        { at_limit + " ", false },
        { request_json("close", nonce, R"(,"runId":"not-a-uuid")"), false },
        { request_json("close", nonce, R"(,"runId":7)"), false },
        { request_json("close", nonce, R"(,"action":"focus")"), false },   // a key twice
        { request_json("close", "not-a-uuid"), false },
        { request_json("close", nonce, "", "8f14e45fceea467fa0e6b2e8f7d2b1c4"), false },
        { R"({"schemaVersion":1,"action":"focus","profileId":")" + profile_id + "\"}", false },
        { R"({"schemaVersion":"1","action":"focus","profileId":")" + profile_id + R"(","nonce":")" + nonce + "\"}", false },
        { R"({"schemaVersion":-1,"action":"focus","profileId":")" + profile_id + R"(","nonce":")" + nonce + "\"}", false },
        { R"({"schemaVersion":1,"action":5,"profileId":")" + profile_id + R"(","nonce":")" + nonce + "\"}", false },
        { request_json("focus").substr(0, 40), false },   // written halfway
        { "", false },
        { "[]", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_control_request(c.bytes).has_value(), c.parses) << c.bytes.substr(0, 160);
}

TEST(ControlRequestParsing, acceptance_checks_identity_and_action)
{
    const Uuid profile = parse_uuid(profile_id).value();
    const Uuid run = parse_uuid("0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d").value();
    struct Case {
        std::string bytes;
        std::optional<ControlAction> action;
    };
    // An empty action means refusal. The refused run and profile ids differ from the right ones
    // only in their last digit, action names are case-sensitive, and a request without a runId is
    // accepted for the current run. Schema version 2 is turned down here.
    const std::vector<Case> cases {
        { request_json("focus"), ControlAction::Focus },
        { request_json("close"), ControlAction::Close },
        { request_json("close-and-dispose"), ControlAction::CloseAndDispose },
        { request_json("close-save-failure-once"), ControlAction::CloseSaveFailureOnce },
        { request_json("close", nonce, R"(,"runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5d")"), ControlAction::Close },
        { request_json("close", nonce, R"(,"runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5e")"), std::nullopt },
        { request_json("Close"), std::nullopt },
        { request_json("quit"), std::nullopt },
        { request_json("close", "0d9a3c8e-5b1f-1a2e-8c7d-6e5f4a3b2c1d"), std::nullopt },   // version 1 nonce
        { request_json("close", nonce, "", "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c5"), std::nullopt },
        { R"({"schemaVersion":2,"action":"close","profileId":")" + profile_id + R"(","nonce":")" + nonce + "\"}", std::nullopt },
    };
    for (const auto& c : cases) {
        auto request = parse_control_request(c.bytes);
        // Each row must parse first, so a refusal below comes from acceptance and not from the
        // parser.
        ASSERT_TRUE(request) << c.bytes;
        EXPECT_EQ(accept_control_request(*request, profile, run), c.action) << c.bytes;
    }
}

// The file side of the channel against a real opened profile.
class ControlChannelTest : public ::testing::Test {
public:
    void SetUp() override
    {
        auto opened = open_profile(m_folder.root());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null m_profile.
        ASSERT_TRUE(opened) << opened.error();
        m_profile = std::move(*opened);
    }

    // This and the other members are public because the table's lambdas reach them through a const
    // ControlChannelTest reference, which protected access would not allow from a TEST_F body.
    fs::path request_path() const { return m_folder.root() / "request.json"; }
    void write_request(const std::string& bytes, mode_t mode = 0600) const { write_private_file(request_path(), bytes, mode); }

    // Reads the log afresh on each call, one JSON object per line in the order written. A broken
    // line throws from parse and fails the test.
    std::vector<nlohmann::json> records() const
    {
        std::vector<nlohmann::json> lines;
        std::istringstream in(tavrin_test::read_file(m_folder.root() / "events.jsonl"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // Declared before the profile so that the profile is destroyed while its folder object still
    // exists.
    tavrin_test::QaProfileFolder m_folder;
    std::unique_ptr<ReleaseQaProfile> m_profile;
};

TEST_F(ControlChannelTest, a_request_left_from_before_the_start_is_never_performed)
{
    // A valid close request, so only its presence before start can explain why the poll waits.
    write_request(request_json("close"));
    ControlChannel channel(*m_profile);
    channel.start();
    EXPECT_EQ(channel.poll().kind, ControlStep::Kind::Wait);
    auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["kind"], "control-ready");
    EXPECT_EQ(written[0]["details"], nlohmann::json::object());
    EXPECT_EQ(written[0]["runId"], m_profile->run_id_text());

    // A new nonce is performed once, however often the same file is seen.
    const std::string second = "1d9a3c8e-5b1f-4a2e-8c7d-6e5f4a3b2c1d";
    // Replaces the file with a different nonce and names the current run, which acceptance
    // compares with its own id.
    write_request(request_json("focus", second, R"(,"runId":")" + m_profile->run_id_text() + "\""));
    auto step = channel.poll();
    EXPECT_EQ(step.kind, ControlStep::Kind::Perform);
    EXPECT_EQ(step.action, ControlAction::Focus);
    EXPECT_EQ(uuid_text(step.nonce), second);
    EXPECT_EQ(channel.poll().kind, ControlStep::Kind::Wait);
}

TEST_F(ControlChannelTest, no_request_file_means_waiting)
{
    ControlChannel channel(*m_profile);
    channel.start();
    // A missing file is normal and means wait, whereas a file that is present but unacceptable
    // stops the run.
    EXPECT_EQ(channel.poll().kind, ControlStep::Kind::Wait);
}

TEST_F(ControlChannelTest, refusals_that_end_the_run)
{
    struct Case {
        const char* name;
        std::function<void(const ControlChannelTest&)> prepare;
        std::optional<std::string> reason;   // the "control-rejected" reason, or no record
    };
    const std::string other_run = R"(,"runId":"0b7c3c7e-2a8e-4d7e-9c1e-5d1a2f3b4c5e")";
    // The refusals fall into three groups. A request that parses but names another run or an
    // unknown action gives "identity-or-action"; content that is too long, cut short or not a file
    // gives "invalid-request"; and a file with the wrong mode, owner or link type stops the run
    // without a record.
    const std::vector<Case> cases {
        { "earlier run id", [&](const ControlChannelTest& t) { t.write_request(request_json("close", nonce, other_run)); },
            "identity-or-action" },
        { "unknown action", [](const ControlChannelTest& t) { t.write_request(request_json("restart")); }, "identity-or-action" },
        { "4,097 bytes",
            [](const ControlChannelTest& t) {
                std::string bytes = request_json("focus");
                // Pads to 4,097 bytes, one more than the parser accepts, with JSON that is
                // otherwise valid.
                t.write_request(bytes.append(4097 - bytes.size(), ' '));
            },
            "invalid-request" },
        { "half written", [](const ControlChannelTest& t) { t.write_request("{\"schemaVersion\":1,"); }, "invalid-request" },
        { "a folder", [](const ControlChannelTest& t) { fs::create_directory(t.request_path()); }, "invalid-request" },
        { "group readable", [](const ControlChannelTest& t) { t.write_request(request_json("close"), 0640); }, std::nullopt },
        { "a symbolic link",
            [](const ControlChannelTest& t) {
                // The target is itself a valid private request, so the link is the only ground for
                // refusal.
                write_private_file(t.m_folder.outside() / "elsewhere.json", request_json("close"));
                fs::create_symlink(t.m_folder.outside() / "elsewhere.json", t.request_path());
            },
            std::nullopt },
        { "foreign owned",
            [](const ControlChannelTest& t) {
                t.write_request(request_json("close"));
                // Giving a file to another user normally needs root rights, so without them this
                // expectation fails.
                EXPECT_EQ(::chown(t.request_path().c_str(), ::geteuid() + 4242, ::getegid()), 0);
            },
            std::nullopt },
    };
    for (const auto& c : cases) {
        // Clears whatever the previous case left, including a folder; for a symbolic link it
        // removes the link and not its target.
        fs::remove_all(request_path());
        // Empties the log so that the record counts below belong to this case alone.
        fs::resize_file(m_folder.root() / "events.jsonl", 0);
        ControlChannel channel(*m_profile);
        channel.start();
        // Must follow start. A request already there would count as left over and could give Wait
        // instead of Stop.
        c.prepare(*this);
        EXPECT_EQ(channel.poll().kind, ControlStep::Kind::Stop) << c.name;
        auto written = records();
        // The first record is control-ready, written by start, and a rejection adds a second. The
        // fatal assertion also protects the written[1] access below.
        ASSERT_EQ(written.size(), c.reason ? 2u : 1u) << c.name;
        if (c.reason) {
            EXPECT_EQ(written[1]["kind"], "control-rejected") << c.name;
            EXPECT_EQ(written[1]["details"], nlohmann::json({ { "reason", *c.reason } })) << c.name;
        }
    }
}

TEST_F(ControlChannelTest, actions_write_their_record_and_say_what_the_window_must_do)
{
    auto focus = begin_control_action(*m_profile, ControlAction::Focus, parse_uuid(nonce).value());
    ASSERT_TRUE(focus);
    EXPECT_TRUE(std::holds_alternative<FocusCheck>(*focus));

    auto close = begin_control_action(*m_profile, ControlAction::Close, parse_uuid(nonce).value());
    ASSERT_TRUE(close);
    EXPECT_FALSE(std::get<CloseRequest>(*close).fault_nonce);
    // Has to be checked before the close-and-dispose action further down, which sets this flag on
    // the same profile.
    EXPECT_FALSE(m_profile->dispose_pending.load());

    auto faulty = begin_control_action(*m_profile, ControlAction::CloseSaveFailureOnce, parse_uuid(nonce).value());
    ASSERT_TRUE(faulty);
    // The simulated save failure gets a new version 4 nonce of its own, distinct from the one in
    // the request.
    auto fault_nonce = std::get<CloseRequest>(*faulty).fault_nonce;
    ASSERT_TRUE(fault_nonce);
    EXPECT_EQ(uuid_version(parse_uuid(*fault_nonce).value()), 4u);
    EXPECT_NE(*fault_nonce, nonce);

    auto dispose = begin_control_action(*m_profile, ControlAction::CloseAndDispose, parse_uuid(nonce).value());
    ASSERT_TRUE(dispose);
    EXPECT_TRUE(m_profile->dispose_pending.load());

    auto written = records();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0]["kind"], "focus-request");
    // Only the first record is a focus request; the three kinds of close share one record kind.
    // Details hold nothing but the request's nonce, so the fault nonce does not appear in the log.
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(written[i]["kind"], "close-request");
        }
        EXPECT_EQ(written[i]["details"], nlohmann::json({ { "nonce", nonce } }));
    }
    // The escaped bytes are the UTF-8 form of an em dash.
    EXPECT_EQ(main_window_title(*m_profile), "Tavrin Zedi \xe2\x80\x94 Release QA " + profile_id);
}

}
}
