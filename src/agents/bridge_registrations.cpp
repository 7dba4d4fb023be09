/*
 * Creates, records, looks up and ends the registrations that let agent processes reach the tool
 * bridge. A registration is a folder on disk plus a ChildAgentSession in the table of
 * ChildAgentState. The files are written first and yield the launch; record_registration then puts
 * the session in the table, replacing an earlier one under the same id. Ending takes the session
 * out of the table, while revoking leaves it there and only sets its cancellation flag. Those
 * table steps run under the asynchronous lock of the session table, and end_bridge_session takes
 * the lock of the pending requests inside it.
 */
#include "agents/bridge_registrations.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agents/live_bridge_server.hpp"
#include "agents/spawn_accounting.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::agents {

namespace {

std::expected<std::string, std::string> new_uuid()
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(uuid.error());
    return release_qa::uuid_text(*uuid);
}

// A failed delete is swallowed, so callers on an error path still report their own error rather
// than one from the cleanup.
void remove_folder(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}

boost::asio::awaitable<std::optional<BridgeRegistrationView>> find_bridge_registration(
    ChildAgentState& state, std::filesystem::path config)
{
    auto sessions = co_await state.sessions->lock();
    for (const auto& [id, session] : *sessions) {
        // Ended sessions are skipped even when the path matches, so a turn cannot start on a
        // registration that is closing.
        if (session->folder / "mcp.json" == config && !session->ended())
            co_return BridgeRegistrationView { session->folder, !session->targets.empty(), session->provider, session->permission };
    }
    co_return std::nullopt;
}

std::string mcp_config_text(const std::string& executable, const std::string& session_file)
{
    // ordered_json keeps insertion order, so the keys come out as args, command, type, and equal
    // inputs give identical text.
    nlohmann::ordered_json server;
    server["args"] = { bridge_argument, session_file };
    server["command"] = executable;
    server["type"] = "stdio";
    nlohmann::ordered_json config;
    config["mcpServers"][bridge_server_name] = std::move(server);
    // Indent -1 gives one line. The replace handler substitutes invalid UTF-8 in a path, where the
    // default handler would throw.
    return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<RegistrationFiles, std::string> create_registration_files(const std::filesystem::path& root,
    const std::filesystem::path& executable, const BridgeSessionFile& session_file, std::vector<std::string> tool_names)
{
    // Both ids are drawn before the disk is touched, so a failure here leaves nothing to delete.
    // The folder name and the registration id are separate UUIDs; one cannot be derived from the
    // other.
    auto name = new_uuid();
    if (!name)
        return std::unexpected(name.error());
    auto registration_id = new_uuid();
    if (!registration_id)
        return std::unexpected(registration_id.error());
    auto folder = root / *name;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not create the sub-agent bridge session: {}", error.message()));
    // The mode is narrowed while the folder is still empty, before the session file is written
    // into it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
    if (error) {
        remove_folder(folder);
        return std::unexpected(fmt::format("Could not secure the sub-agent bridge session: {}", error.message()));
    }
    auto session_path = folder / "session.json";
    auto config_path = folder / "mcp.json";
    // The second file is attempted only after the first succeeds, so `written` holds the first
    // error that occurred.
    auto written = write_private_file(session_path, bridge_session_file_text(session_file));
    if (written)
        written = write_private_file(config_path, mcp_config_text(utf8::path_text(executable), utf8::path_text(session_path)));
    if (!written) {
        // A half-made folder would keep the session token on disk with no registration to end it.
        remove_folder(folder);
        return std::unexpected(written.error());
    }
    ChildAgentLaunch launch;
    launch.registration_id = *registration_id;
    launch.command = utf8::path_text(executable);
    launch.args = { bridge_argument, utf8::path_text(session_path) };
    launch.config_path = utf8::path_text(config_path);
    launch.tool_names = std::move(tool_names);
    return RegistrationFiles { folder, std::move(launch) };
}

boost::asio::awaitable<std::optional<ChildAgentLaunch>> record_registration(ChildAgentState& state,
    std::shared_ptr<ChildAgentSession> session, std::vector<std::string> known, std::vector<std::string> finished, ReuseCheck reuse)
{
    std::shared_ptr<ChildAgentSession> previous;
    {
        // One lock spans the lookup, the reuse decision and the insert, so two callers cannot both
        // replace the same entry. `reuse` runs under it and therefore must not wait for the
        // session table.
        auto sessions = co_await state.sessions->lock();
        if (auto found = sessions->find(session->session_id); found != sessions->end())
            previous = found->second;
        if (previous && reuse)
            if (auto launch = reuse(*previous))
                co_return launch;
        if (previous) {
            // The child registry is taken over before it is locked below, so the known and
            // finished children are added to the thread's existing registry and not to a fresh
            // one.
            session->children = previous->children;
            // A child mailbox is told that its session ended. Otherwise the flag is passed on
            // unset, because replacing a registration does not end the thread's session.
            if (previous->is_child_mailbox())
                previous->session_end.set();
            else
                session->session_end = previous->session_end;
            previous->query_cancellation.set();
        }
        {
            auto children = co_await session->children->lock();
            children->known_children.insert(known.begin(), known.end());
            // A child with a current activation is not marked finished. With finished {a, b} and
            // an activation for b, only a is added.
            for (auto& child : finished)
                if (!children->activations.contains(child))
                    children->finished_children.insert(child);
        }
        (*sessions)[session->session_id] = session;
    }
    // The folder goes after the table lock is released, when lookups already find the new
    // registration.
    if (previous)
        remove_folder(previous->folder);
    co_return std::nullopt;
}


boost::asio::awaitable<void> end_bridge_session(ChildAgentState& state, std::string session_id)
{
    auto sessions = co_await state.sessions->lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end())
        co_return;
    // The pointer is moved out first because erasing invalidates `found`; the session is still
    // needed for its flags and its folder.
    auto session = std::move(found->second);
    sessions->erase(found);
    session->session_end.set();
    session->query_cancellation.set();
    std::error_code ignored;
    std::filesystem::remove_all(session->folder, ignored);
    std::vector<SpawnClaim> claims;
    {
        auto pending = co_await state.pending_requests->lock();
        // Claims are matched by session id rather than by session object, so spawns begun under a
        // replaced registration of this id are collected too. They are settled after the pending
        // lock is released.
        for (auto entry = pending->begin(); entry != pending->end();) {
            auto* detached = std::get_if<DetachedSpawn>(&entry->second);
            if (detached && detached->claim.session && detached->claim.session->session_id == session_id) {
                claims.push_back(std::move(detached->claim));
                entry = pending->erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // The session ended before the page confirmed these spawns: an unclaimed one gives its
    // reservation back, and no child is recorded for any of them.
    for (auto& claim : claims) {
        auto settling = settle_spawn_answer(std::move(claim), std::string("This sub-agent session has ended."));
        co_await std::move(settling);
    }
}

boost::asio::awaitable<std::expected<bool, std::string>> revoke_root_registration(
    ChildAgentState& state, std::string session_id, std::optional<std::string> registration_id)
{
    // Blank ids and overlong ones are an error, whereas a well-formed id that matches nothing
    // answers false. The limits, 64 and 200, count bytes.
    bool identity = !utf8::trim_white_space(session_id).empty() && session_id.size() <= 64
        && (!registration_id || (!utf8::trim_white_space(*registration_id).empty() && registration_id->size() <= 200));
    if (!identity)
        co_return std::unexpected(std::string("A root registration revocation needs its captured session identity."));
    auto sessions = co_await state.sessions->lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end())
        co_return false;
    auto& session = *found->second;
    // A stale registration id must not stop its successor, so a mismatch answers false and changes
    // nothing.
    if ((registration_id && *registration_id != session.registration_id) || session.child_thread || session.native_delegation
        || !session.collaboration_v2)
        co_return false;
    // session_end stays unset and the entry stays in the table; the cancellation flag alone makes
    // the bridge server refuse further requests.
    session.query_cancellation.set();
    co_return true;
}

}
