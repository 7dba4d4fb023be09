#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "release_qa/profile_system.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::release_qa {

struct ReleaseQaProfile;

/// What the test driver can ask of the running application.
enum class ControlAction { Focus, Close, CloseAndDispose, CloseSaveFailureOnce };

/// "request.json" as written, before it is checked against the running profile.
struct ControlRequest {
    std::uint64_t schema_version = 0;
    std::string action;
    Uuid profile_id {};
    Uuid nonce {};
    std::optional<Uuid> run_id;
};

/// Parses the bytes of a control request (at most 4,096): a JSON object with each key at
/// most once, `schemaVersion` an unsigned integer, `action` a text, `profileId` and
/// `nonce` UUIDs, `runId` an optional UUID; other keys are ignored.
std::optional<ControlRequest> parse_control_request(std::string_view bytes);

/// The action, when the request is addressed to this profile and process: schema 1, the
/// profile id, a version 4 nonce, a known action and, when given, this run id.
std::optional<ControlAction> accept_control_request(const ControlRequest& request, const Uuid& profile_id, const Uuid& run_id);

/// What one look at "request.json" decided.
struct ControlStep {
    enum class Kind {
        Wait,      // nothing (new) to do until the next poll
        Stop,      // the request file broke the rules: the application exits with status 78
        Perform,   // a new request to carry out
    };
    Kind kind = Kind::Wait;
    ControlAction action = ControlAction::Focus;
    Uuid nonce {};
};

/// The file side of the control channel: reads "request.json" in the profile root, checks
/// it and writes the channel's records. The caller polls it every 200 ms and carries the
/// actions out on the main thread.
class ControlChannel {
public:
    explicit ControlChannel(const ReleaseQaProfile& profile, const ProfileSystem& system = ProfileSystem::real());

    /// Takes a request left over from before as already seen, so it is never carried
    /// out, and writes "control-ready".
    void start();

    /// One poll. Rejections that end the run are recorded here ("invalid-request",
    /// "identity-or-action"); path and privacy violations end it without a record.
    ControlStep poll();

private:
    std::optional<std::string> read_request(int fd) const;

    const ReleaseQaProfile& m_profile;
    const ProfileSystem& m_system;
    std::optional<Uuid> m_last_nonce;
};

/// Show and focus the main window after checking its title.
struct FocusCheck { };

/// Close the main window through the close guard; with a fault nonce, the page's next
/// "saved" report for it is turned into a failure once.
struct CloseRequest {
    std::optional<std::string> fault_nonce;
};

using ControlDispatch = std::variant<FocusCheck, CloseRequest>;

/// Prepares an accepted action: sets the dispose-pending mark for "close-and-dispose",
/// makes the fault nonce for "close-save-failure-once" and writes "focus-request" or
/// "close-request". Answers what the main thread has to do; fails only when no random
/// fault nonce can be made.
std::expected<ControlDispatch, std::string> begin_control_action(
    const ReleaseQaProfile& profile, ControlAction action, const Uuid& nonce);

/// The title the release-QA main window must carry: "Tavrin Zedi — Release QA {profile id}".
std::string main_window_title(const ReleaseQaProfile& profile);

}
