/*
 * Turns the bytes of "request.json" into at most one action per nonce. start() remembers the nonce
 * of a request already on disk; each poll() then checks the path, reads, parses, compares the
 * nonce and checks the addressing before it answers Perform. The last nonce is the only state kept
 * between polls, so start() has to run before the first poll. begin_control_action() logs an
 * accepted action and answers what is left to do.
 */
#include "release_qa/control_request.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "release_qa/profile_checks.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/strict_json.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

// Matches exactly, upper and lower case included; an unknown name ends up as the
// "identity-or-action" rejection in poll().
std::optional<ControlAction> action_named(std::string_view name)
{
    if (name == "focus")
        return ControlAction::Focus;
    if (name == "close")
        return ControlAction::Close;
    if (name == "close-and-dispose")
        return ControlAction::CloseAndDispose;
    if (name == "close-save-failure-once")
        return ControlAction::CloseSaveFailureOnce;
    return std::nullopt;
}

}

std::optional<ControlRequest> parse_control_request(std::string_view bytes)
{
    if (bytes.size() > max_profile_document_size)
        return std::nullopt;
    auto object = parse_object_with_unique_keys(bytes);
    if (!object)
        return std::nullopt;
    ControlRequest request;
    auto schema_version = unsigned_member(*object, "schemaVersion");
    auto action = text_member(*object, "action");
    auto profile_id = uuid_member(*object, "profileId");
    auto nonce = uuid_member(*object, "nonce");
    // The action is only known to be a text here. An unknown name still parses and fails later in
    // accept_control_request(), so it is logged with a different reason than a malformed request.
    if (!schema_version || !action || !profile_id || !nonce)
        return std::nullopt;
    // An optional run id may be absent or null; anything else must be a UUID.
    if (auto run_id = object->find("runId"); run_id != object->end() && !run_id->is_null()) {
        request.run_id = uuid_member(*object, "runId");
        if (!request.run_id)
            return std::nullopt;
    }
    request.schema_version = *schema_version;
    request.action = std::move(*action);
    request.profile_id = *profile_id;
    request.nonce = *nonce;
    return request;
}

std::optional<ControlAction> accept_control_request(const ControlRequest& request, const Uuid& profile_id, const Uuid& run_id)
{
    if (request.schema_version != 1 || request.profile_id != profile_id || uuid_version(request.nonce) != 4)
        return std::nullopt;
    // A request without a run id fits any run of the profile.
    if (request.run_id && *request.run_id != run_id)
        return std::nullopt;
    return action_named(request.action);
}

ControlChannel::ControlChannel(const ReleaseQaProfile& profile, const ProfileSystem& system)
    : m_profile(profile)
    , m_system(system)
{
}

std::optional<std::string> ControlChannel::read_request(int fd) const
{
    // read_up_to() stops early only once it is past the limit, so 4,096 bytes are accepted and a
    // longer result means the file is too long.
    auto bytes = m_system.read_up_to(fd, max_profile_document_size);
    if (!bytes || bytes->size() > max_profile_document_size)
        return std::nullopt;
    return std::move(*bytes);
}

void ControlChannel::start()
{
    // A file that cannot be opened, read or parsed leaves the last nonce empty and is judged by
    // the first poll. The addressing is not checked here, so a leftover meant for another run is
    // skipped too.
    if (auto file = m_system.open(m_profile.root / "request.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0)) {
        if (auto bytes = read_request(file->get())) {
            if (auto request = parse_control_request(*bytes))
                m_last_nonce = request->nonce;
        }
    }
    m_profile.event_log.append("control-ready", nlohmann::json::object());
}

ControlStep ControlChannel::poll()
{
    const auto path = m_profile.root / "request.json";
    struct stat status {};
    // Most often there is no request yet.
    if (m_system.stat(path, status) != 0)
        return {};
    // stat follows links, so a link to an existing file gets this far and is refused by the path
    // rules.
    if (!check_path_rules(m_system, path))
        return { ControlStep::Kind::Stop };

    auto reject = [&](const char* reason) {
        m_profile.event_log.append("control-rejected", { { "reason", reason } });
        return ControlStep { ControlStep::Kind::Stop };
    };
    // Never through a link, and never waiting on a pipe put in its place.
    auto file = m_system.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!file)
        return reject("invalid-request");
    auto bytes = read_request(file->get());
    if (!bytes)
        return reject("invalid-request");
    auto request = parse_control_request(*bytes);
    if (!request)
        return reject("invalid-request");

    // An empty last nonce equals no request's nonce, so the first request goes on when start()
    // found none.
    if (m_last_nonce == request->nonce)
        return {};
    if (!check_private_open_file(m_system, path, file->get()))
        return { ControlStep::Kind::Stop };
    auto action = accept_control_request(*request, m_profile.profile_id, m_profile.run_id);
    if (!action)
        return reject("identity-or-action");

    // Remembered before the action is carried out, so later polls that find the same file answer
    // Wait. A further request needs a new nonce.
    m_last_nonce = request->nonce;
    return { ControlStep::Kind::Perform, *action, request->nonce };
}

std::expected<ControlDispatch, std::string> begin_control_action(
    const ReleaseQaProfile& profile, ControlAction action, const Uuid& nonce)
{
    if (action == ControlAction::Focus) {
        profile.event_log.append("focus-request", { { "nonce", uuid_text(nonce) } });
        return FocusCheck {};
    }
    CloseRequest close;
    if (action == ControlAction::CloseAndDispose)
        profile.dispose_pending.store(true);
    // Made before the record is written, so a failure here leaves no "close-request" in the log.
    // The record carries the request's nonce; the fault nonce leaves only through the returned
    // CloseRequest.
    if (action == ControlAction::CloseSaveFailureOnce) {
        auto fault_nonce = random_uuid_v4();
        if (!fault_nonce)
            return std::unexpected(fault_nonce.error());
        close.fault_nonce = uuid_text(*fault_nonce);
    }
    profile.event_log.append("close-request", { { "nonce", uuid_text(nonce) } });
    return close;
}

std::string main_window_title(const ReleaseQaProfile& profile)
{
    return "Tavrin Zedi \u2014 Release QA " + profile.profile_id_text();
}

}
