#pragma once

// The identities of the commits the application makes itself. The addresses lie under the
// reserved ".invalid" domain, so no mail can ever reach anyone through them.

namespace tavrin_vazi_lib::project_git {

/// The author and committer name of the application's own commits.
inline constexpr const char* application_commit_name = "Tavrin Zedi";
/// The address of the application's own commits (the initial project snapshot).
inline constexpr const char* application_commit_email = "snapshots@tavrin-zedi.invalid";
/// The address of checkpoint commits.
inline constexpr const char* checkpoint_commit_email = "checkpoints@tavrin-zedi.invalid";
/// The address of the Git tab's commits in a repository with no identity of its own.
inline constexpr const char* workspace_commit_email = "commits@tavrin-zedi.invalid";
/// The address of a pull request's commit-all commit in a repository with no identity of its own.
inline constexpr const char* pull_request_commit_email = "pull-requests@tavrin-zedi.invalid";

}
