/*
 * Answers an agent's language-tool calls inside this process, giving JSON on success and a plain
 * sentence on refusal or failure. Each call checks its arguments and the thread's project first.
 * Queries and status checks then run as a closure under `inside_registration`, which counts them
 * on the session and races them against the registration's end. Installation goes another way: it
 * is gated by the thread's permission and awaited directly, so the end of the registration does
 * not drop it.
 */
#include "agents/language_tools_bridge.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/tool_call_validation.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/detection.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/language_query.hpp"
#include "language_tools/language_session.hpp"
#include "language_tools/project_status.hpp"
#include "language_tools/status.hpp"
#include "language_tools/storage.hpp"
#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

constexpr const char* language_registration_ended = "This language-tool registration has ended.";
constexpr const char* needs_project = "Language-tool status and setup require a project thread.";
constexpr const char* thread_project_unavailable = "The thread's project folder is unavailable.";

/// One query or status check counted on the registration while it runs.
class ProjectToolsWork {
public:
    explicit ProjectToolsWork(std::shared_ptr<ChildAgentSession> session)
        : m_session(std::move(session))
    {
        // Raised here and lowered in the destructor, so early returns, exceptions and a dropped
        // coroutine all restore the count.
        m_session->project_tools_in_flight->fetch_add(1);
    }
    // A copy would lower the counter a second time without having raised it.
    ProjectToolsWork(const ProjectToolsWork&) = delete;
    ProjectToolsWork& operator=(const ProjectToolsWork&) = delete;
    ~ProjectToolsWork() { m_session->project_tools_in_flight->fetch_sub(1); }

private:
    // Shared ownership keeps the counter alive until the destructor has used it, even if the
    // session is removed elsewhere.
    std::shared_ptr<ChildAgentSession> m_session;
};

/// Ends when the registration ends. The flag is looked at every 50 ms on a timer, which a
/// finished query or status check cancels at once.
asio::awaitable<void> registration_end(std::shared_ptr<ChildAgentSession> session)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!session->query_cancellation.is_set()) {
        // The expiry has to be set anew each round, because an expired timer would complete its
        // next wait at once and the loop would spin. An end is thus noticed up to about 50 ms
        // late.
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

/// Runs the work inside the registration: its answer, or the ended sentence when the
/// registration ends first (the work is then dropped).
/// The work's answer in a type of its own: the race below would merge a bare variant's
/// alternatives into its own result.
struct WorkAnswer {
    ToolAnswer answer;
};

// The first side of the race to finish wins and the other is cancelled. Index 0 of the outcome is
// the work's answer, index 1 the registration's end.
template<typename Work>
asio::awaitable<ToolAnswer> inside_registration(std::shared_ptr<ChildAgentSession> session, Work work)
{
    // Lives in this coroutine's frame, so the work stays counted until the race is over and the
    // losing side has stopped.
    ProjectToolsWork counted(session);
    if (session->query_cancellation.is_set())
        co_return std::string(language_registration_ended);
    // Borrows `work`, which is a parameter held in this frame. That also keeps the closure's
    // captures alive while its coroutine runs.
    auto wrapped = [&work]() -> asio::awaitable<WorkAnswer> {
        auto answer = co_await work();
        co_return WorkAnswer { std::move(answer) };
    };
    auto outcome = co_await (wrapped() || registration_end(session));
    // The flag is tested again because the poll can lag. If the registration ends and the work
    // finishes 20 ms later, the work wins the race, yet the answer must still be the ended
    // sentence.
    if (outcome.index() == 1 || session->query_cancellation.is_set())
        co_return std::string(language_registration_ended);
    co_return std::get<0>(std::move(outcome)).answer;
}

/// The status object an agent receives.
json status_object(const nlohmann::ordered_json& status, const std::string& permission)
{
    // The two JSON types differ in how they store objects, so the status is converted through its
    // text. The order of its keys is lost, as plain `json` sorts them.
    return json { { "activation",
                      "Installed enabled servers are available to language_tool_query for all providers. Claude's built-in LSP integration "
                      "updates on the next turn." },
        { "builtinLspProvider", "claude" }, { "languageTools", json::parse(status.dump()) }, { "threadPermission", permission } };
}

std::expected<fs::path, std::string> canonical_project(const std::string& project)
{
    std::error_code error;
    // System calls read a path only up to its first NUL, so a longer name could otherwise resolve
    // to a different folder.
    if (project.find('\0') != std::string::npos)
        return std::unexpected(std::string(thread_project_unavailable));
    // Resolves symlinks and requires the folder to exist. With the error code passed in, a missing
    // folder becomes a sentence instead of an exception.
    auto canonical = fs::canonical(fs::path(project), error);
    if (error)
        return std::unexpected(std::string(thread_project_unavailable));
    return canonical;
}

ToolAnswer answer_of(std::expected<json, std::string> result)
{
    if (!result)
        return std::move(result.error());
    return std::move(*result);
}

}

std::chrono::milliseconds& bridge_query_limit()
{
    // One value for the whole process, handed out by reference. A query reads it when it starts
    // its timer, so a change affects later queries only.
    static std::chrono::milliseconds limit { 30000 };
    return limit;
}

std::expected<std::optional<std::vector<std::string>>, std::string> status_ids(const fs::path& project, const json& arguments)
{
    using Answer = std::expected<std::optional<std::vector<std::string>>, std::string>;
    // Only the JSON value true selects the catalogue; the text "true" or the number 1 does not.
    // This test comes first, so any path or id beside it is ignored.
    if (arguments.is_object() && arguments.value("fullCatalog", json()) == true)
        return Answer(std::nullopt);
    // An id that is not a string is treated as absent.
    const json* id = arguments.is_object() && arguments.contains("id") && arguments["id"].is_string() ? &arguments["id"] : nullptr;
    std::vector<std::string> ids;
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) {
        const auto& relative = arguments["path"].get_ref<const std::string&>();
        if (!is_safe_project_path(relative))
            return std::unexpected(std::string("Use an existing project-relative file path without traversal."));
        std::error_code error;
        // The walk starts from the resolved folder, so a symlink above the project is accepted and
        // only links below it are refused.
        auto folder = fs::canonical(project, error);
        if (error)
            return std::unexpected(std::string(thread_project_unavailable));
        auto walked = folder;
        // Checks each level in turn: "src/main.cpp" tests the folder's `src` and then
        // `src/main.cpp`. Looking at the last part alone would miss a linked directory on the way.
        for (const auto& part : fs::path(relative)) {
            if (part.empty() || part == ".")
                continue;
            walked /= part;
            struct stat status {};
            // `lstat` describes the link itself, where `stat` would follow it and hide it.
            if (::lstat(walked.c_str(), &status) != 0)
                return std::unexpected(std::string("The requested project file is unavailable."));
            if (S_ISLNK(status.st_mode))
                return std::unexpected(std::string("Language status cannot follow project symlinks."));
        }
        auto file = fs::canonical(walked, error);
        if (error)
            return std::unexpected(std::string("The requested project file is unavailable."));
        struct stat status {};
        // Tested on the resolved path, after the walk. If every part was skipped the file is the
        // project folder itself, which is refused, as are directories and other things that are
        // not regular files.
        if (!lt::path_inside(file, folder) || file == folder || ::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            return std::unexpected(std::string("Language status requires a file inside this thread's project."));
        // Several catalogue rows may claim the same file, and none may, which leaves the list
        // empty.
        for (const auto& row : lt::catalog())
            if (lt::language_for_file(row, file.native()))
                ids.emplace_back(row.id);
    } else if (id) {
        // The id is not compared with the catalogue here, so an unknown one is passed on.
        ids.push_back(id->get<std::string>());
    } else {
        // With neither path nor id, the project's contents decide.
        auto detected = lt::detect_project(project.native());
        if (!detected)
            return std::unexpected(detected.error());
        ids.assign(detected->ids.begin(), detected->ids.end());
    }
    // Narrows the matches of a path. If the file matches tools A and B, id B leaves only B, and id
    // C leaves an empty list, which is still distinct from the absent list that means the whole
    // catalogue.
    if (id && !ids.empty())
        std::erase_if(ids, [&](const std::string& each) { return each != id->get_ref<const std::string&>(); });
    return Answer(std::move(ids));
}

std::expected<void, std::string> validate_language_install_permission(std::string_view permission)
{
    // Only the exact text "full" passes; a value not known here falls through to the approval
    // sentence, so new permissions are refused until added.
    if (permission == "full")
        return {};
    if (permission == "read-only")
        return std::unexpected(std::string("This thread is read-only and cannot install language tools. You can install them manually in Settings > "
                                           "Tools & MCP > Language tools."));
    return std::unexpected(std::string("Language-tool installation needs approval. Ask mode cannot approve this managed installation; ask the "
                                       "user to install it in Settings > Tools & MCP > Language tools."));
}

asio::awaitable<ToolAnswer> language_tool_query(std::shared_ptr<ChildAgentSession> session, json arguments)
{
    if (!session->project_path)
        co_return std::string("Language queries require a project thread.");
    // Arguments are checked before the work is built, so a malformed query is answered without
    // being counted or starting the race.
    auto query = lq::invalid_query_arguments(lq::read_query(arguments));
    if (!query)
        co_return std::move(query.error());
    auto project = fs::path(*session->project_path);
    auto permission = session->permission;
    // The closure owns copies of what it needs, so it does not reach back into the session while
    // it runs.
    auto work = [project, permission, query = std::move(*query)]() -> asio::awaitable<ToolAnswer> {
        auto executor = co_await asio::this_coro::executor;
        // This limit covers the whole query and is raced inside the work. A timeout therefore has
        // its own sentence, apart from that of an ended registration.
        asio::steady_timer deadline(executor, bridge_query_limit());
        auto running = lq::run_query(lt::application_announcer(), project, permission, query);
        auto outcome = co_await (std::move(running) || deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1)
            co_return std::string("The complete language query timed out.");
        co_return answer_of(std::get<0>(std::move(outcome)));
    };
    co_return co_await inside_registration(session, std::move(work));
}

asio::awaitable<ToolAnswer> language_tools_status(std::shared_ptr<ChildAgentSession> session, json arguments)
{
    if (!session->project_path)
        co_return std::string(needs_project);
    // Runs directly in this call, before the race, so a bad path is reported ahead of an ended
    // registration.
    auto ids = status_ids(fs::path(*session->project_path), arguments);
    if (!ids)
        co_return std::move(ids.error());
    bool verify = arguments.is_object() && arguments.value("verify", json()) == true;
    auto project = *session->project_path;
    auto permission = session->permission;
    auto work = [project, permission, verify, ids = std::move(*ids)]() -> asio::awaitable<ToolAnswer> {
        std::expected<nlohmann::ordered_json, std::string> status;
        // Verifying collects fresh results first and only then reads the status, so the answer
        // reflects what was just collected. Without it, the project status is read with no
        // collection beforehand.
        if (verify) {
            auto canonical = canonical_project(project);
            if (!canonical)
                co_return std::move(canonical.error());
            auto root = lt::root();
            if (!root)
                co_return std::move(root.error());
            auto state = lt::runtime(*root);
            if (!state)
                co_return std::move(state.error());
            lt::StatusRequest request { std::make_pair(*canonical, permission), ids, *root, *state };
            auto collecting = lt::collect_status(std::move(request));
            if (auto collected = co_await std::move(collecting); !collected)
                co_return std::move(collected.error());
            // Reached only after a successful collection; a failed one has already returned its
            // error.
            lt::changed(*root, lt::application_announcer());
            auto reading = lt::project_status(*canonical, permission, ids);
            status = co_await std::move(reading);
        } else {
            auto reading = lt::project_status(fs::path(project), permission, ids);
            status = co_await std::move(reading);
        }
        // Both branches meet here, so a failed read is reported alike with or without
        // verification.
        if (!status)
            co_return std::move(status.error());
        co_return status_object(*status, permission);
    };
    co_return co_await inside_registration(session, std::move(work));
}

asio::awaitable<ToolAnswer> install_language_tool(std::shared_ptr<ChildAgentSession> session, json arguments)
{
    if (!session->project_path)
        co_return std::string(needs_project);
    // Tested before the project folder or the tool storage is looked up, so a refused thread
    // causes no work.
    if (auto allowed = validate_language_install_permission(session->permission); !allowed)
        co_return std::move(allowed.error());
    auto id = arguments.is_object() && arguments.contains("id") && arguments["id"].is_string() ? arguments["id"].get<std::string>() : std::string();
    auto canonical = canonical_project(*session->project_path);
    if (!canonical)
        co_return std::move(canonical.error());
    auto root = lt::root();
    if (!root)
        co_return std::move(root.error());
    auto state = lt::runtime(*root);
    if (!state)
        co_return std::move(state.error());
    auto installing = lt::install_tool(lt::application_announcer(), *root, id, *state, true, std::optional<fs::path>(*canonical));
    // A failed installation returns its own error and no status is read.
    if (auto installed = co_await std::move(installing); !installed)
        co_return std::move(installed.error());
    // Reads with the same root and state the installation used. No id list is given, so the answer
    // is not limited to the tool just installed.
    auto reading = lt::project_status_for_root(*root, *state, *canonical, session->permission, std::nullopt);
    auto status = co_await std::move(reading);
    if (!status)
        co_return std::move(status.error());
    co_return status_object(*status, session->permission);
}

}
