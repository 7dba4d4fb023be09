#include "git/github_pr/creation.hpp"

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "git/github/cli.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/publishing.hpp"
#include "git/github_pr/pull_requests.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto step_deadline = std::chrono::seconds(120);

/// Runs `work` on a blocking worker holding a share of the guard; a worker failure becomes
/// "Local Git task failed: …".
template<typename T, typename Work>
asio::awaitable<std::expected<T, std::string>> on_worker(const MutationGuard& guard, Work work)
{
    try {
        auto running = run_blocking([work = std::move(work), share = guard]() mutable { return work(); });
        auto answer = co_await std::move(running);
        co_return answer;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

}

nlohmann::ordered_json to_json(const CreatedPullRequest& created)
{
    auto value = to_json(created.pull);
    value["creationOutcome"] = created.outcome;
    return value;
}

std::expected<std::string, std::string> checked_title(const std::string& title)
{
    std::string trimmed(utf8::trim_white_space(title));
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        offset += utf8::decode_at(trimmed, offset).second;
        ++characters;
    }
    if (characters < 1 || characters > 256)
        return std::unexpected(std::string("Pull request title must be 1–256 characters."));
    return trimmed;
}

std::optional<std::uint64_t> number_of_url(const std::string& url)
{
    auto slash = url.rfind('/');
    std::string_view text = slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

asio::awaitable<std::expected<CreatedPullRequest, std::string>> github_pr_create(PrCreateRequest request)
{
    auto title = checked_title(request.title);
    if (!title)
        co_return std::unexpected(std::move(title).error());
    std::expected<MutationRepository, std::string> selected = std::unexpected(std::string());
    try {
        auto selecting = run_blocking([cwd = request.cwd] { return selected_mutation_repository_and_key(cwd); });
        selected = co_await std::move(selecting);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    const auto* top = &selected->top;
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // The lock table keeps every key for good, so only a valid name may become one.
    if (auto valid = validate_repository(request.repository); !valid)
        co_return std::unexpected(std::move(valid).error());

    // 1. The guard, held to the end; every job and run below keeps a share.
    auto acquiring = acquire_mutation_guard(top->string(), request.repository, selected->lock_key);
    auto guard_taken = co_await std::move(acquiring);
    if (!guard_taken)
        co_return std::unexpected(std::move(guard_taken).error());
    const MutationGuard guard = std::move(*guard_taken);
    const auto& repository = request.repository;
    const auto& head = request.head;
    const auto& base = request.base;

    // 2 to 5. What GitHub says of the repository, the checks of the checkout and the search for an
    // open pull request of this head and base run at once: none of them changes anything, and
    // their answers are taken in the order of the steps, so the first refusal is the one they
    // give in turn. An open pull request found is returned as it is. The repository lock is held
    // from here on, so what the checks read stands for the later steps, which check again only
    // what a hook or the push itself may change.
    auto reading = repository_info(*gh, repository);
    auto checking = on_worker<PrLocalCheckout>(guard, [folder = *top, repository, head, base, expected = request.expected_head] {
        return create_local_checks(folder, repository, head, base, expected);
    });
    auto searching = search_open_pull_requests(*gh, repository, head, base);
    auto together = std::move(reading) && std::move(checking) && std::move(searching);
    auto [info, local, listed] = co_await std::move(together);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    if (!local)
        co_return std::unexpected(std::move(local).error());
    auto checkout = finish_preflight(std::move(*local), repository, info->default_branch);
    if (!checkout)
        co_return std::unexpected(std::move(checkout).error());
    if (!listed)
        co_return std::unexpected(std::move(listed).error());
    auto found = open_pull_request_in(*listed, repository, head, base, *info);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (*found)
        co_return CreatedPullRequest { std::move(**found), "existing" };

    // 6. The commit message.
    std::optional<std::string> message;
    std::string given(utf8::trim_white_space(request.commit_message.value_or("")));
    if (!request.commit_all && !given.empty())
        co_return std::unexpected(std::string("A commit message can only be used when commit all is selected."));
    if (request.commit_all)
        message = given.empty() ? std::string("Update project files") : given;

    // 7. Preparation: the remote, its base (and the commits beyond it) and its binding, from the
    // settings the checks read; staging.
    struct Prepared {
        std::string remote;
        PrPushBinding binding;
        std::uint64_t delta = 0;
    };
    auto preparing = on_worker<Prepared>(guard, [folder = *top, settings = checkout->settings, repository, base,
                                                    commit_all = request.commit_all]() -> std::expected<Prepared, std::string> {
        auto remote = remote_for_repository(folder, settings, repository);
        if (!remote)
            return std::unexpected(std::move(remote).error());
        auto delta = base_and_delta(folder, *remote, base);
        if (!delta)
            return std::unexpected(std::move(delta).error());
        auto binding = pr_push_binding(settings, *remote, repository);
        if (!binding)
            return std::unexpected(std::move(binding).error());
        if (commit_all) {
            if (auto staged = mutation_git(folder, { "add", "-A" }, step_deadline, "Git stage"); !staged)
                return std::unexpected(std::move(staged).error());
        }
        return Prepared { std::move(*remote), std::move(*binding), *delta };
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());

    // 8. The commit.
    if (message) {
        // HEAD is still the commit the checks read: nothing of this command moved it.
        auto committing = on_worker<bool>(guard, [folder = *top, text = *message, before = checkout->head, settings = checkout->settings]() -> std::expected<bool, std::string> {
            if (auto committed = commit_for_pr_with_timeout(folder, text, step_deadline, before, &settings); !committed)
                return std::unexpected(std::move(committed).error());
            return true;
        });
        if (auto committed = co_await std::move(committing); !committed)
            co_return std::unexpected(std::move(committed).error());
    }

    // 9 and 10. What is pushed, the binding re-checked, and the tracking references to write.
    struct Plan {
        std::string commit;
        std::vector<PrTrackingRef> references;
    };
    // The commits beyond the base: those counted before, and the one just made (its parent is
    // checked next).
    auto delta = prepared->delta + (request.commit_all ? 1 : 0);
    if (delta == 0)
        co_return std::unexpected(std::string("There are no committed changes to include in this pull request. Commit changes explicitly or "
                                              "select Commit all changes."));
    // Three reads that need nothing of each other run at once; their answers are taken in order.
    auto choosing = on_worker<std::string>(guard, [folder = *top, head, expected = request.expected_head, committed = request.commit_all] {
        return push_oid_for(folder, head, expected, committed);
    });
    auto rereading = on_worker<PrPushBinding>(guard, [folder = *top, remote = prepared->remote, repository] {
        return pr_push_binding(folder, remote, repository);
    });
    auto mapping = on_worker<std::vector<PrTrackingRef>>(guard, [folder = *top, binding = prepared->binding, head] {
        return pr_tracking_refs(folder, binding, head);
    });
    auto reads = std::move(choosing) && std::move(rereading) && std::move(mapping);
    auto [commit, now, references] = co_await std::move(reads);
    if (!commit)
        co_return std::unexpected(std::move(commit).error());
    if (!now)
        co_return std::unexpected(std::move(now).error());
    if (!(*now == prepared->binding)) {
        // Without commit all no commit was made, so none is said to be kept.
        co_return std::unexpected(request.commit_all ? std::string("The Git remote changed while creating the requested commit. The local commit was "
                                                                   "retained but was not pushed. Refresh and review the remote before trying again.")
                                                     : std::string("The Git remote changed while creating the requested commit. Refresh and review the "
                                                                   "remote before trying again."));
    }
    if (!references)
        co_return std::unexpected(std::move(references).error());
    const std::optional<Plan> plan = Plan { std::move(*commit), std::move(*references) };

    // 11. The push of that exact commit to the reviewed push URL.
    auto pushing = on_worker<bool>(guard, [folder = *top, url = prepared->binding.push_url, refspec = fmt::format("{}:refs/heads/{}", plan->commit, head),
                                               committed = request.commit_all]() -> std::expected<bool, std::string> {
        auto pushed = mutation_git(folder, { "push", "--no-follow-tags", "--", url, refspec }, step_deadline, "Git push");
        if (!pushed)
            return std::unexpected(committed ? fmt::format("The commit was created locally, but the branch was not pushed: {}", pushed.error())
                                             : fmt::format("The branch was not pushed: {}", pushed.error()));
        return true;
    });
    if (auto pushed = co_await std::move(pushing); !pushed)
        co_return std::unexpected(std::move(pushed).error());

    // 12. The tracking references.
    auto recording = on_worker<bool>(guard, [folder = *top, binding = prepared->binding, repository, commit = plan->commit,
                                                 references = plan->references]() -> std::expected<bool, std::string> {
        if (auto recorded = record_pr_tracking(folder, binding, repository, commit, references); !recorded)
            return std::unexpected(fmt::format("The branch was pushed, but its local tracking could not be recorded: {}. Refresh and inspect the "
                                               "remote before retrying.",
                recorded.error()));
        return true;
    });
    // 13 and 14. Someone may have opened it meanwhile. The search runs beside the recording (it
    // reads GitHub only); the recording's failure still comes first.
    auto refinding = find_pull_request(*gh, repository, head, base, *info);
    auto both = std::move(recording) && std::move(refinding);
    auto [recorded, refound] = co_await std::move(both);
    if (!recorded)
        co_return std::unexpected(std::move(recorded).error());
    if (!refound)
        co_return std::unexpected(std::move(refound).error());
    if (*refound) {
        if (auto same = ensure_pull_request_identity(**refound, repository, head, base, plan->commit); !same)
            co_return std::unexpected(std::move(same).error());
        co_return CreatedPullRequest { std::move(**refound), "updated" };
    }

    // 15 to 18. The create run, its number, and the pull request read back.
    auto command = github::github_command(*gh);
    for (const auto& argument : { std::string("pr"), std::string("create"), std::string("--repo"), repository, std::string("--head"), head,
             std::string("--base"), base, std::string("--title"), *title, std::string("--body"), request.body })
        command.arg(argument);
    if (request.draft)
        command.arg("--draft");
    auto creating = run_bounded_command(std::move(command), step_deadline, guard, "GitHub pull request creation");
    auto printed = co_await std::move(creating);
    if (!printed)
        co_return std::unexpected(fmt::format("The branch was pushed, but GitHub did not confirm pull request creation. Refresh before retrying: {}", printed.error()));
    std::string url(utf8::trim_white_space(utf8::lossy_text(*printed)));
    auto number = number_of_url(url);
    if (!number)
        co_return std::unexpected(fmt::format("GitHub reported that the pull request was created at {}, but its number could not be read. Refresh before retrying.", url));
    auto viewing = view_pull_request(*gh, repository, *number, *info);
    auto created = co_await std::move(viewing);
    if (!created)
        co_return std::unexpected(fmt::format("GitHub reported that the pull request was created at {}, but its details could not be refreshed: {}. Refresh before retrying.",
            url, created.error()));
    if (auto same = ensure_pull_request_identity(*created, repository, head, base, plan->commit); !same)
        co_return std::unexpected(fmt::format("GitHub reported that the pull request was created at {}, but its identity could not be confirmed: {}", url, same.error()));
    co_return CreatedPullRequest { std::move(*created), "created" };
}

}
