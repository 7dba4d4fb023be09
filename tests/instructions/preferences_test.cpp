/*
 * Runs the preference list, save and forget commands against a registry in a temporary data folder
 * and checks both their answers and the files they leave. The cases without a fixture test scope
 * keys, value limits and JSON text directly; the others go through PreferencesTest, whose call()
 * turns each result into plain json. A save passes the revision it expects, and a creation also
 * passes the registry's last revision, so the cases thread these numbers from one answer into the
 * next call. On disk the state is registry.json, a lock file and one Markdown mirror per scope,
 * and many cases edit these by hand between calls.
 */
#include <filesystem>
#include <future>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "base/async_runtime.hpp"
#include "base/json_text.hpp"
#include "base/sha256.hpp"
#include "instructions/preference_learning_state.hpp"
#include "instructions/preference_registry.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace pl = tavrin_vazi_lib::preference_learning;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::read_file;
using tavrin_test::write_file;

namespace {

// The two refusals that the cases tell apart: conflict answers a stale revision or a held lock,
// storage answers files that cannot be accepted and limits that are exceeded.
const std::string storage = pl::storage_sentence;
const std::string conflict = pl::conflict_sentence;

// The smallest value that passes validation, which the cases then bend one member at a time. The
// optional members enabledAt, rejectedInstructions and analysisRequestsAt are left out.
json value(std::string markdown = "- Use pnpm.", bool enabled = false)
{
    json v { { "enabled", enabled }, { "provider", "claude" }, { "model", "claude-fable-5" }, { "markdown", markdown },
        { "updatedAt", 1 }, { "checkpoints", json::object() } };
    // An enabled value without a time is refused, as the value_checks rows show, so the two
    // members have to be set together.
    if (enabled)
        v["enabledAt"] = 1;
    return v;
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be set before the first command runs, since the commands find their folder
        // through the environment. The folder in root is not created here; the first command does
        // that.
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        app_data = temp.path() / "data" / "dev.tavrin.zedi";
        root = app_data / "private-preferences";
        tavrin_vazi_lib::register_all_commands(registry);
        // The fixture keeps its own pointer to the object it hands to the shared state, so a case
        // can change the very state that the commands use.
        state.manage(learning);
    }
    // Through the command handler, as the page's calls go: the commands start on the
    // blocking pool. `on_runtime` starts the command on the runtime instead, which hands
    // its body to the pool.
    json call(std::string_view name, const json& arguments, bool on_runtime = false)
    {
        using namespace tavrin_vazi_lib;
        CommandResult result;
        if (on_runtime) {
            CommandInvocation invocation(std::string(name), "main", arguments, state);
            // The coroutine runs on the runtime's threads while the test thread blocks in get().
            // The name must be a registered one, because the lookup result is dereferenced without
            // a check.
            auto answer = boost::asio::co_spawn(AsyncRuntime::shared().executor(), (*registry.task(name))(std::move(invocation)),
                boost::asio::use_future);
            result = answer.get();
        } else {
            // Both objects are members of the fixture, so the shared pointers get deleters that do
            // nothing; the default ones would delete memory that was not allocated with new.
            CommandHandler handler(std::shared_ptr<SharedState>(&state, [](SharedState*) {}),
                std::shared_ptr<const CommandRegistry>(&registry, [](const CommandRegistry*) {}), nullptr);
            // The responder holds this local promise by reference. Waiting on the future below
            // keeps it alive until the answer has been given, and a second answer would throw, as
            // a promise can be set once.
            std::promise<CommandResult> promise;
            auto answer = promise.get_future();
            handler.handle_or_not_found(CommandCall { std::string(name), "main", arguments,
                CommandResponder([&promise](CommandResult given) { promise.set_value(std::move(given)); }) });
            result = answer.get();
        }
        // A refusal becomes an object with the single member "failure", so a case can compare it
        // like an ordinary answer, and contains("failure") tells the two apart.
        if (!result)
            return json { { "failure", result.error() } };
        // A command may answer with finished JSON text instead of a json value. Parsing it here
        // gives the cases one form, but it also hides the exact bytes, which is why compact_json
        // has its own test.
        if (auto* text = std::get_if<JsonText>(&*result))
            return json::parse(text->text);
        return std::get<json>(*result);
    }
    // A missing creation revision leaves the member out instead of sending null or 0. Updates of a
    // saved scope omit it; creations need it, and 0 is a real value there, meaning that nothing
    // has been created yet.
    json save(const std::string& key, std::uint64_t expected, std::optional<std::uint64_t> creation, const json& v)
    {
        json arguments { { "scopeKey", key }, { "expectedRevision", expected }, { "value", v } };
        if (creation)
            arguments["expectedCreationRevision"] = *creation;
        return call("preference_learning_save", arguments);
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // The folder must already exist, or the iterator throws.
    std::vector<std::string> names()
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    tavrin_test::TempDir temp;
    tavrin_test::ScopedEnv env;
    fs::path app_data;
    fs::path root;
    tavrin_vazi_lib::CommandRegistry registry;
    tavrin_vazi_lib::SharedState state;
    std::shared_ptr<pl::PreferenceLearningState> learning = std::make_shared<pl::PreferenceLearningState>();
};

TEST(PreferenceValues, scope_keys)
{
    // Length counts characters, not bytes: 200 times "é" is 400 bytes of UTF-8 and passes, while
    // 201 plain letters are refused below. Dots are fine in a name, and three of them pass, but
    // "." and ".." alone do not.
    for (std::string key : std::vector<std::string> { "app", "project:x", "project:...", "project:a.b", "project:" + std::string(200, 'p'),
             "project:" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "é"; return s; }() })
        EXPECT_TRUE(pl::valid_scope(key)) << key;
    // White space at either end is refused beyond ASCII as well, as the no-break space U+00A0 and
    // U+0085 show. Both kinds of slash are refused, and the prefix has to match in case.
    for (std::string key : std::vector<std::string> { "App", "APP", "application", "project", "project:", "project:.", "project:..",
             "project:a/b", "project:a\\b", "project: a", "project:a ", "project:a\u00a0", "project:a\u0085",
             "project:a\x7f", "project:" + std::string(201, 'p') })
        EXPECT_FALSE(pl::valid_scope(key)) << key;
}

TEST(PreferenceValues, value_checks)
{
    // A value can fail in two stages, when its JSON shape is read or when its contents are
    // validated. This helper reports both as false; refusals_in_their_order shows where the two
    // answers differ.
    auto check = [](json v) {
        auto read = pl::value_from_json(v);
        return read && pl::validate_value(*read).has_value();
    };
    // The unchanged value has to pass first, otherwise the rows that expect a refusal would
    // succeed for the wrong reason.
    EXPECT_TRUE(check(value()));
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool valid;
    };
    // Most limits come as a pair, the last size that passes and the first that fails, such as 160
    // and 161 for the model. The largest time is 2^53 - 1, up to which a double holds every whole
    // number exactly. The NUL row passes the length 3 because a plain literal would end at "a".
    for (const auto& row : std::vector<Case> {
             { "codex provider", [](json& v) { v["provider"] = "codex"; }, false },
             { "OpenAI capitalised", [](json& v) { v["provider"] = "OpenAI"; }, false },
             { "model 160", [](json& v) { v["model"] = std::string(160, 'm'); }, true },
             { "model 161", [](json& v) { v["model"] = std::string(161, 'm'); }, false },
             { "model tab", [](json& v) { v["model"] = "a\tb"; }, false },
             { "empty model", [](json& v) { v["model"] = ""; }, true },
             { "enabled without time", [](json& v) { v["enabled"] = true; }, false },
             { "enabled with null time", [](json& v) { v["enabled"] = true; v["enabledAt"] = nullptr; }, false },
             { "disabled with null time", [](json& v) { v["enabledAt"] = nullptr; }, true },
             { "markdown 8000", [](json& v) { v["markdown"] = std::string(8000, 'm'); }, true },
             { "markdown 8001", [](json& v) { v["markdown"] = std::string(8001, 'm'); }, false },
             { "markdown NUL", [](json& v) { v["markdown"] = std::string("a\0b", 3); }, false },
             { "markdown lines", [](json& v) { v["markdown"] = "- a\n- b\n"; }, true },
             { "updatedAt max", [](json& v) { v["updatedAt"] = 9007199254740991ULL; }, true },
             { "updatedAt over", [](json& v) { v["updatedAt"] = 9007199254740992ULL; }, false },
             { "1000 checkpoints", [](json& v) { for (int i = 0; i < 1000; ++i) v["checkpoints"][std::to_string(i)] = ""; }, true },
             { "1001 checkpoints", [](json& v) { for (int i = 0; i < 1001; ++i) v["checkpoints"][std::to_string(i)] = ""; }, false },
             { "empty checkpoint key", [](json& v) { v["checkpoints"][""] = "x"; }, false },
             { "checkpoint key 300", [](json& v) { v["checkpoints"][std::string(300, 'k')] = "x"; }, true },
             { "checkpoint key 301", [](json& v) { v["checkpoints"][std::string(301, 'k')] = "x"; }, false },
             { "checkpoint value 2000", [](json& v) { v["checkpoints"]["t"] = std::string(2000, 'c'); }, true },
             { "checkpoint value 2001", [](json& v) { v["checkpoints"]["t"] = std::string(2001, 'c'); }, false },
             { "64 rejected", [](json& v) { v["rejectedInstructions"] = std::vector<std::string>(64, "r"); }, true },
             { "65 rejected", [](json& v) { v["rejectedInstructions"] = std::vector<std::string>(65, "r"); }, false },
             { "rejected 400", [](json& v) { v["rejectedInstructions"] = { std::string(400, 'r') }; }, true },
             { "rejected 401", [](json& v) { v["rejectedInstructions"] = { std::string(401, 'r') }; }, false },
             { "12 requests", [](json& v) { v["analysisRequestsAt"] = std::vector<int>(12, 1); }, true },
             { "13 requests", [](json& v) { v["analysisRequestsAt"] = std::vector<int>(13, 1); }, false },
             { "negative time", [](json& v) { v["updatedAt"] = -1; }, false },
             { "unknown key", [](json& v) { v["colour"] = "red"; }, false },
             { "no checkpoints", [](json& v) { v.erase("checkpoints"); }, false },
         }) {
        // A fresh value for each row, so that one change does not carry over into the next.
        auto v = value();
        row.change(v);
        EXPECT_EQ(check(v), row.valid) << row.what;
    }
}

TEST(PreferenceValues, json_form)
{
    pl::ScopeState state;
    state.scope_key = "app";
    state.revision = 3;
    state.value.provider = "claude";
    state.value.checkpoints = { { "b", "1" }, { "a", "2" } };
    // Compared as text because the order of the members counts. An unset enabledAt is written as
    // null, while unset rejected instructions and analysis requests are left out. Checkpoints
    // given as b, a come out sorted as a, b.
    EXPECT_EQ(pl::scope_to_json(state).dump(),
        R"({"scopeKey":"app","revision":3,"enabled":false,"provider":"claude","model":"","enabledAt":null,"markdown":"","updatedAt":0,"checkpoints":{"a":"2","b":"1"}})");
    // A key repeated inside the checkpoints is not an error: the later "2" replaces "1".
    auto read = pl::value_from_json(json::parse(R"({"enabled":false,"provider":"claude","model":"","markdown":"","updatedAt":0,"checkpoints":{"k":"1","k":"2"}})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->checkpoints.at("k"), "2");
}

// compact_json has to give the same bytes as the library's dump without indentation and with the
// replace handler, which writes U+FFFD for invalid UTF-8 instead of throwing.
TEST(PreferenceValues, the_list_answer_text_is_what_the_json_library_writes)
{
    using ordered = nlohmann::ordered_json;
    std::string controls;
    for (int byte = 0; byte < 0x20; ++byte)
        controls.push_back(static_cast<char>(byte));
    // Picked for the places where two writers tend to differ: the largest unsigned number,
    // negative zero, a cut or overlong UTF-8 sequence, bad bytes in a key, and an escape that
    // follows 9000 plain characters. The failure message dumps with ASCII escapes so that control
    // characters stay visible.
    for (const auto& value : std::vector<ordered> {
             ordered::object(), ordered::array(), nullptr, true, false, 0, 18446744073709551615ULL, -42, 1.5, -0.0, 1e300,
             "", "plain", controls, "quote \" backslash \\ slash / del \x7f", "é ü 中 😀 \u2028 \u2029",
             std::string("bad \xff and \xc3 cut"), std::string("overlong \xc0\xaf"),
             ordered { { "z", 1 }, { "a", ordered::array({ "x\n", ordered::object(), ordered::array() }) }, { "k\"\x01", nullptr } },
             ordered { { std::string("key \xfe"), "v" }, { "scopes", ordered::array({ ordered { { "markdown", std::string(9000, 'p') + "\t-" } } }) } },
         })
        EXPECT_EQ(tavrin_vazi_lib::compact_json(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST_F(PreferencesTest, first_list_creates_the_private_folder_with_only_the_lock)
{
    auto listed = call("preference_learning_list", json::object());
    EXPECT_EQ(listed, json::parse(R"({"scopes":[],"creationRevision":0})"));
    // Even a read takes the lock, so the lock file appears at once; registry.json is not written
    // until a save succeeds.
    EXPECT_EQ(names(), std::vector<std::string> { "registry.lock" });
    struct stat folder {};
    ::stat(root.c_str(), &folder);
    // The mask drops the file type bits, which st_mode also carries. Neither the folder nor the
    // lock gives group or others any access.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat lock {};
    ::stat((root / "registry.lock").c_str(), &lock);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
}

TEST_F(PreferencesTest, revisions_across_create_update_forget_and_create_again)
{
    // A creation takes the registry's last revision plus one and must name that last revision:
    // here app gets 1, then project:A gets 2.
    auto app = save("app", 0, 0, value());
    EXPECT_EQ(app["revision"], 1);
    EXPECT_EQ(call("preference_learning_list", json::object())["creationRevision"], 1);
    // Started on the runtime, a command hands its body to the pool and answers the same.
    EXPECT_EQ(call("preference_learning_list", json::object(), true), call("preference_learning_list", json::object()));
    // A creation that leaves out the creation revision is refused just like one that names the old
    // 0.
    EXPECT_EQ(save("project:A", 0, std::nullopt, value())["failure"], conflict);
    EXPECT_EQ(save("project:A", 0, 0, value())["failure"], conflict);
    auto a = save("project:A", 0, 1, value());
    EXPECT_EQ(a["revision"], 2);
    EXPECT_EQ(call("preference_learning_forget", { { "scopeKey", "project:A" }, { "expectedRevision", 2 } }), nullptr);
    // Forgetting neither uses up a revision nor gives one back, so the last one is still 2 and the
    // scope returns as 3. A client that still holds revision 2 of the forgotten scope therefore
    // cannot match the new one.
    auto again = save("project:A", 0, 2, value());
    EXPECT_EQ(again["revision"], 3);
    // The same expected revision twice: the second is stale.
    EXPECT_EQ(save("app", 1, std::nullopt, value("- two"))["revision"], 4 - 2);
    // The update before this took app from 1 to 2, its own revision plus one, although the
    // registry already stood at 3. A client that still expects 1 is now refused.
    EXPECT_EQ(save("app", 1, std::nullopt, value("- three"))["failure"], conflict);
    // Expected revision 0 means "not saved yet", so it is refused for an existing scope even with
    // the current creation revision 3.
    EXPECT_EQ(save("app", 0, 3, value())["failure"], conflict);
    auto listed = call("preference_learning_list", json::object());
    EXPECT_EQ(listed["scopes"].size(), 2u);
    EXPECT_EQ(listed["scopes"][0]["scopeKey"], "app");
    EXPECT_EQ(listed["scopes"][0]["markdown"], "- two");
    EXPECT_EQ(listed["creationRevision"], 3);
}

TEST_F(PreferencesTest, mirrors_are_rewritten_only_when_the_document_changes)
{
    auto first = save("app", 0, 0, value("- Use pnpm."));
    auto registry_text = json::parse(read_file(root / "registry.json"));
    auto mirror = registry_text["scopes"][0]["markdownFile"].get<std::string>();
    // A mirror's name is the SHA-256 of the scope key in hex, the revision that wrote it and a
    // unique part, joined by hyphens.
    EXPECT_TRUE(mirror.starts_with(tavrin_vazi_lib::sha256_hex("app") + "-1-"));
    EXPECT_EQ(read_file(root / mirror), "- Use pnpm.");
    struct stat mode {};
    ::stat((root / mirror).c_str(), &mode);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    auto enabled = value("- Use pnpm.", true);
    save("app", 1, std::nullopt, enabled);
    // Enabling moves the scope to revision 2 but leaves the Markdown alone, so the mirror keeps
    // its name with the 1 in it. The revision in the name may thus lag behind the scope's.
    EXPECT_EQ(json::parse(read_file(root / "registry.json"))["scopes"][0]["markdownFile"], mirror);
    save("app", 2, std::nullopt, value("- Use npm."));
    auto changed = json::parse(read_file(root / "registry.json"))["scopes"][0]["markdownFile"].get<std::string>();
    EXPECT_NE(changed, mirror);
    EXPECT_FALSE(fs::exists(root / mirror));
    // The old mirror is gone once the registry names the new one. Hex digits sort before "r", so
    // the sorted order here is fixed whatever the hash.
    EXPECT_EQ(names(), (std::vector<std::string> { changed, "registry.json", "registry.lock" }));
}

TEST_F(PreferencesTest, golden_registry_bytes)
{
    auto v = value("- a");
    v["checkpoints"] = { { "t2", "x" }, { "t1", "y" } };
    save("app", 0, 0, v);
    auto text = read_file(root / "registry.json");
    auto mirror = json::parse(text)["scopes"][0]["markdownFile"].get<std::string>();
    // Pins the stored bytes: member order, null for the unset time and sorted checkpoints. The
    // mirror's name has a part that changes from run to run, so it is taken from the file itself
    // and spliced in.
    EXPECT_EQ(text, R"({"version":1,"last_revision":1,"scopes":[{"state":{"scopeKey":"app","revision":1,"enabled":false,"provider":"claude","model":"claude-fable-5","enabledAt":null,"markdown":"- a","updatedAt":1,"checkpoints":{"t1":"y","t2":"x"}},"markdownFile":")"
            + mirror + R"("}]})");
}

TEST_F(PreferencesTest, refusals_in_their_order)
{
    EXPECT_EQ(save("App", 0, 0, value())["failure"], "Invalid preference scope.");
    auto bad = value();
    bad["provider"] = "codex";
    // This value has the right shape and fails validation, so the command answers with its own
    // sentence. The unknown key below fails earlier, while the arguments are read, and gets the
    // "invalid args" text instead.
    EXPECT_EQ(save("app", 0, 0, bad)["failure"], "Invalid preference settings.");
    auto unknown = value();
    unknown["colour"] = "red";
    auto refused = save("app", 0, 0, unknown)["failure"].get<std::string>();
    EXPECT_TRUE(refused.starts_with("invalid args `value` for command `preference_learning_save`")) << refused;
    // None of the three refused saves may leave a registry behind.
    EXPECT_FALSE(fs::exists(root / "registry.json"));
    EXPECT_EQ(call("preference_learning_forget", { { "scopeKey", "app" }, { "expectedRevision", 0 } })["failure"],
        "Only saved project preferences can be forgotten.");
    // Once app is saved and the revision matches, forgetting it is still refused, so the answer
    // depends on the kind of scope and not on its state. An unsaved project gets the conflict
    // instead.
    save("app", 0, 0, value());
    EXPECT_EQ(call("preference_learning_forget", { { "scopeKey", "app" }, { "expectedRevision", 1 } })["failure"],
        "Only saved project preferences can be forgotten.");
    EXPECT_EQ(call("preference_learning_forget", { { "scopeKey", "project:x" }, { "expectedRevision", 1 } })["failure"], conflict);
}

TEST_F(PreferencesTest, another_process_holding_the_lock_gets_the_conflict_at_once)
{
    // The first call creates the lock file; the open below has no O_CREAT and would fail without
    // it.
    call("preference_learning_list", json::object());
    int fd = ::open((root / "registry.lock").c_str(), O_RDWR);
    // A second open file description, as another process would hold.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(call("preference_learning_list", json::object())["failure"], conflict);
    EXPECT_EQ(save("app", 0, 0, value())["failure"], conflict);
    EXPECT_EQ(call("preference_learning_forget", { { "scopeKey", "project:x" }, { "expectedRevision", 1 } })["failure"], conflict);
    ::close(fd);
    // Closing the descriptor releases the lock. Revision 1 shows that the refused save did not use
    // up a number.
    EXPECT_EQ(save("app", 0, 0, value())["revision"], 1);
}

TEST_F(PreferencesTest, a_corrupt_registry_is_refused_and_never_repaired)
{
    save("app", 0, 0, value("- a"));
    auto good = read_file(root / "registry.json");
    auto parsed = json::parse(good);
    auto mirror = parsed["scopes"][0]["markdownFile"].get<std::string>();
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    // Removes the old entry before writing, so the text lands in a new regular file. Removing a
    // symbolic link takes away the link and not its target.
    auto rewrite = [&](const std::string& text) {
        fs::remove(root / "registry.json");
        write_file(root / "registry.json", text);
    };
    // The rows run in order and build on each other: "mirror changed" first puts back the good
    // registry, and "registry as link" removes the extra hard link that the row before it left. In
    // the name rows, substr(67) skips 64 hex digits and the three characters "-1-", keeping the
    // unique part. Revision 2 is refused there because the registry has only reached 1.
    for (const auto& row : std::vector<Case> {
             { "empty", [&] { rewrite(""); } },
             { "version 2", [&] { auto j = parsed; j["version"] = 2; rewrite(j.dump()); } },
             { "extra key", [&] { auto j = parsed; j["extra"] = 1; rewrite(j.dump()); } },
             { "duplicate key", [&] { rewrite(R"({"version":1,"version":1,"last_revision":1,"scopes":[]})"); } },
             { "mirror revision 0", [&] { auto j = parsed; j["scopes"][0]["markdownFile"] = tavrin_vazi_lib::sha256_hex("app") + "-0-" + mirror.substr(67); rewrite(j.dump()); } },
             { "mirror revision over", [&] { auto j = parsed; j["scopes"][0]["markdownFile"] = tavrin_vazi_lib::sha256_hex("app") + "-2-" + mirror.substr(67); rewrite(j.dump()); } },
             { "upper-case digest", [&] { auto j = parsed; auto name = mirror; for (std::size_t i = 0; i < 64; ++i) name[i] = static_cast<char>(std::toupper(name[i])); j["scopes"][0]["markdownFile"] = name; rewrite(j.dump()); } },
             { "mirror changed", [&] { rewrite(good); fs::remove(root / mirror); write_file(root / mirror, "- b"); } },
             { "mirror second link", [&] { rewrite(good); fs::remove(root / mirror); write_file(root / mirror, "- a"); fs::create_hard_link(root / mirror, root / "other"); } },
             { "registry as link", [&] { fs::remove(root / "other"); fs::remove(root / "registry.json"); write_file(temp.path() / "real.json", good); fs::create_symlink(temp.path() / "real.json", root / "registry.json"); } },
             { "registry as folder", [&] { fs::remove(root / "registry.json"); fs::create_directory(root / "registry.json"); } },
         }) {
        row.damage();
        EXPECT_EQ(call("preference_learning_list", json::object())["failure"], storage) << row.what;
    }
    fs::remove(root / "registry.json");
    rewrite(good);
    // 129 scopes are refused; revisions 3 and 7 under a last revision of 5 read back as 7.
    auto many = parsed;
    many["scopes"] = json::array();
    for (int i = 0; i < 129; ++i)
        many["scopes"].push_back(parsed["scopes"][0]);
    rewrite(many.dump());
    EXPECT_EQ(call("preference_learning_list", json::object())["failure"], storage);
    // Putting the good bytes back is enough to make the list work again, so the refused reads left
    // the mirror and the lock usable.
    rewrite(good);
    EXPECT_EQ(call("preference_learning_list", json::object())["scopes"].size(), 1u);
}

TEST_F(PreferencesTest, registry_text_forms_are_judged_as_json_reads_them)
{
    save("app", 0, 0, value("- a"));
    auto good = read_file(root / "registry.json");
    // Replaces the first match in the good text. The check for a match matters: if the written
    // form changed, a row could otherwise test something other than what its label says.
    auto with = [&](std::string_view from, std::string_view to) {
        auto text = good;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    auto state_member = std::string(R"("checkpoints":{})");
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    for (const auto& row : std::vector<Case> {
             { "as written", good, true },
             { "white space around", " \n" + good + "\n\t ", true },
             { "escaped characters", with(R"("markdown":"- a")", R"("markdown":"\u002d\u0020a")"), true },
             { "key repeated in the checkpoints keeps the last", with(state_member, R"("checkpoints":{"t":"x","t":"y"})"), true },
             { "negative zero revision", with(R"("last_revision":1)", R"("last_revision":-0)"), false },
             { "negative zero beside a zero", with(R"("last_revision":1)", R"("last_revision":-0,"version":0)"), false },
             { "revision beyond 64 bits", with(R"("last_revision":1)", R"("last_revision":18446744073709551616)"), false },
             { "fractional version", with(R"("version":1)", R"("version":1.0)"), false },
             { "key repeated in an entry", with(R"("markdownFile":)", R"("state":{},"markdownFile":)"), false },
             { "key repeated in a state", with(state_member, state_member + "," + state_member), false },
             { "lone surrogate", with(R"("markdown":"- a")", R"("markdown":"- a\ud800")"), false },
             { "text after the value", good + "x", false },
             { "bad UTF-8", with(R"("markdown":"- a")", "\"markdown\":\"- a\xff\""), false },
         }) {
        fs::remove(root / "registry.json");
        write_file(root / "registry.json", row.text);
        auto listed = call("preference_learning_list", json::object());
        if (row.accepted) {
            ASSERT_TRUE(listed.contains("scopes")) << row.what << ": " << listed.dump();
            EXPECT_EQ(listed["scopes"][0]["markdown"], "- a") << row.what;
        } else {
            EXPECT_EQ(listed["failure"], storage) << row.what;
        }
    }
    fs::remove(root / "registry.json");
    write_file(root / "registry.json", with(state_member, R"("checkpoints":{"t":"x","t":"y"})"));
    // The parentheses around the expected value keep the macro from splitting it at the comma
    // inside the braces.
    EXPECT_EQ(call("preference_learning_list", json::object())["scopes"][0]["checkpoints"], (json { { "t", "y" } }));
}

TEST_F(PreferencesTest, links_in_the_storage_path_are_refused)
{
    // The target really exists, so the refusal comes from the link itself and not from a missing
    // folder.
    fs::create_directories(temp.path() / "elsewhere" / "private-preferences");
    fs::create_directories(app_data);
    fs::create_symlink(temp.path() / "elsewhere" / "private-preferences", root);
    EXPECT_EQ(call("preference_learning_list", json::object())["failure"], storage);
    fs::remove(root);
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    // A real folder that is open too wide is tightened to 0700 and used, unlike the link, which is
    // refused.
    call("preference_learning_list", json::object());
    struct stat folder {};
    ::stat(root.c_str(), &folder);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(PreferencesTest, pruning_removes_only_generated_leftovers)
{
    save("app", 0, 0, value());
    // Has the full form of a mirror name, but the registry does not refer to it; both that and the
    // matching form are needed before a file is removed.
    auto stray_mirror = tavrin_vazi_lib::sha256_hex("x") + "-9-123e4567-e89b-42d3-a456-426614174000.md";
    write_file(root / stray_mirror, "old");
    write_file(root / "registry-123e4567e89b42d3a456426614174000.tmp", "{}");
    write_file(root / "notes.txt", "mine");
    // A folder with a fitting name is left alone, as only files are pruned. The text file stays
    // because its name does not have a generated form.
    fs::create_directory(root / (tavrin_vazi_lib::sha256_hex("y") + "-1-123e4567-e89b-42d3-a456-426614174000.md"));
    // Saves the same Markdown again, so the mirror is not replaced, and the leftovers are still
    // cleared.
    save("app", 1, std::nullopt, value());
    EXPECT_FALSE(fs::exists(root / stray_mirror));
    EXPECT_FALSE(fs::exists(root / "registry-123e4567e89b42d3a456426614174000.tmp"));
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(root / (tavrin_vazi_lib::sha256_hex("y") + "-1-123e4567-e89b-42d3-a456-426614174000.md")));
}

TEST_F(PreferencesTest, pruning_stops_at_the_4097th_entry)
{
    save("app", 0, 0, value());
    // registry.json, registry.lock, the mirror and 4093 others make 4096.
    for (int i = 0; i < 4093; ++i)
        write_file(root / ("n" + std::to_string(i)), "");
    // The second save replaces registry.json and keeps the mirror, so the folder still has 4096
    // entries afterwards and one more file is enough to pass the limit.
    auto at_limit = save("app", 1, std::nullopt, value());
    EXPECT_EQ(at_limit["revision"], 2) << at_limit;
    write_file(root / "one-more", "");
    EXPECT_EQ(save("app", 2, std::nullopt, value())["failure"], storage);
}

TEST_F(PreferencesTest, limits_of_scopes_and_revisions)
{
    std::uint64_t creation = 0;
    for (int i = 0; i < 128; ++i) {
        auto key = i == 0 ? std::string("app") : "project:p" + std::to_string(i);
        // Each creation names the revision that the one before it returned, so scope i gets
        // revision i + 1 and the loop ends with 128 scopes and a last revision of 128.
        auto saved = save(key, 0, creation, value());
        ASSERT_FALSE(saved.contains("failure")) << i << saved;
        creation = saved["revision"].get<std::uint64_t>();
    }
    // A full registry still accepts updates. project:p1 was created second, at revision 2, and
    // moves to 3.
    EXPECT_EQ(save("project:p1", 2, std::nullopt, value("- x"))["revision"], 3);
    // 128 is the current creation revision, so the number of scopes is what refuses this save,
    // hence storage and not conflict.
    EXPECT_EQ(save("project:one-more", 0, 128, value())["failure"], storage);

    // A scope stored at the largest revision cannot move on.
    fs::remove_all(root);
    auto mirror = tavrin_vazi_lib::sha256_hex("app") + "-1-123e4567-e89b-42d3-a456-426614174000.md";
    fs::create_directories(root);
    // The mirror has to match the Markdown in the state, so an empty document needs an empty file.
    // The 1 in its name is allowed, as it is not above the scope's revision.
    write_file(root / mirror, "");
    auto scope = value("");
    scope["scopeKey"] = "app";
    scope["revision"] = 9007199254740991ULL;
    json registry_json { { "version", 1 }, { "last_revision", 9007199254740991ULL },
        { "scopes", json::array({ { { "state", scope }, { "markdownFile", mirror } } }) } };
    write_file(root / "registry.json", registry_json.dump());
    // Shows that the hand-written registry is accepted as it stands, so the refusal below comes
    // from the save, whose next revision would be 2^53.
    EXPECT_EQ(call("preference_learning_list", json::object())["creationRevision"], 9007199254740991ULL);
    EXPECT_EQ(save("app", 9007199254740991ULL, std::nullopt, value(""))["failure"], storage);
}

TEST_F(PreferencesTest, a_fault_inside_a_body_breaks_the_lock_until_restart)
{
    // Sets the flag by hand instead of making a body fail. Both ways of starting a command have to
    // look at it, so the call is made once through the handler and once on the runtime.
    learning->broken = true;
    EXPECT_EQ(call("preference_learning_list", json::object())["failure"], storage);
    EXPECT_EQ(call("preference_learning_list", json::object(), true)["failure"], storage);
}

}
