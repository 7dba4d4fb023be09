/*
 * Decides which features of the installed Claude Zedi may be used by comparing its version text
 * with a minimum for each gate. A refresh reads the version and stores the answers in one cache
 * entry tied to the identity of the executable. Later queries only consult that entry and do not
 * read the version themselves, so a refresh has to come first. A missing entry, another file's
 * entry and an undecided answer all count as not passed.
 */
#include "runtimes/common/claude_version_gates.hpp"

#include "base/semver.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto undetermined_kept_for = std::chrono::seconds(30);

// Compares the first word of the text, less one leading v, with 2.minor.patch. For "v2.1.260 beta"
// the word is 2.1.260, which passes a minimum of 2.1.257 and fails one of 2.1.267.
VersionGate version_support(const std::optional<std::string_view>& version, std::uint64_t minor, std::uint64_t patch)
{
    if (!version)
        return VersionGate::Undecided;
    std::string_view text = *version;
    constexpr std::string_view space = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return VersionGate::Undecided;
    text.remove_prefix(begin);
    // Without a following space the search gives npos, and substr then keeps the whole rest.
    text = text.substr(0, text.find_first_of(space));
    if (text.starts_with('v'))
        text.remove_prefix(1);
    auto parsed = SemVer::parse(text);
    if (!parsed)
        return VersionGate::Undecided;
    SemVer threshold { 2, minor, patch, {}, {} };
    // Build metadata does not order versions here; a pre-release of the threshold is lower.
    parsed->build.clear();
    return *parsed >= threshold ? VersionGate::Supported : VersionGate::Unsupported;
}

VersionGate answer_of(const ClaudeVersionGates& gates, ClaudeGate gate)
{
    switch (gate) {
    case ClaudeGate::PromptSnapshot:
        return gates.prompt_snapshot;
    case ClaudeGate::NativeSubagents:
        return gates.native_subagents;
    case ClaudeGate::NativeBackground:
        return gates.native_background;
    case ClaudeGate::Haiku55:
        return gates.haiku55;
    case ClaudeGate::ModelCompaction:
        return gates.model_compaction;
    }
    // Reached only by a value outside the enumerators; the caller treats it as not passed.
    return VersionGate::Undecided;
}

}

ClaudeVersionGates ClaudeVersionGates::from_version(
    ExecutableIdentity identity, Clock::time_point checked_at, const std::optional<std::string_view>& version)
{
    ClaudeVersionGates gates;
    gates.identity = std::move(identity);
    gates.checked_at = checked_at;
    gates.prompt_snapshot = version_support(version, 1, 257);
    gates.native_subagents = version_support(version, 1, 267);
    gates.native_background = version_support(version, 1, 312);
    gates.haiku55 = version_support(version, 1, 293);
    gates.model_compaction = version_support(version, 1, 288);
    return gates;
}

boost::asio::awaitable<bool> refresh_claude_version_gates(ClaudeVersionGateCache& cache, std::filesystem::path executable)
{
    auto first = co_await executable_identity(executable);
    // Held across the version run, so two starts that both need a probe run it once.
    auto entry = co_await cache.lock();
    if (*entry && (*entry)->identity == first) {
        // Testing one gate is enough, because all answers come from the same text and are decided
        // or undecided together.
        if ((*entry)->prompt_snapshot != VersionGate::Undecided)
            co_return (*entry)->prompt_snapshot == VersionGate::Supported;
        // An undecided entry answers false without a new probe at 29 seconds of age; at 30 the
        // version is read again.
        if (Clock::now() - (*entry)->checked_at < undetermined_kept_for)
            co_return false;
    }
    auto version = co_await claude_runtime_version(executable, false);
    auto second = co_await executable_identity(executable);
    if (second != first) {
        // Replaced while its version was read: nothing learnt belongs to either file.
        entry->reset();
        co_return false;
    }
    std::optional<std::string_view> text;
    if (version)
        text = *version;
    *entry = ClaudeVersionGates::from_version(std::move(first), Clock::now(), text);
    co_return (*entry)->prompt_snapshot == VersionGate::Supported;
}

boost::asio::awaitable<bool> claude_gate_passed(ClaudeVersionGateCache& cache, std::filesystem::path executable, ClaudeGate gate)
{
    auto identity = co_await executable_identity(std::move(executable));
    auto entry = co_await cache.lock();
    // The identity is taken afresh for each query, so a replaced executable fails its gates until
    // the next refresh.
    co_return *entry && (*entry)->identity == identity && answer_of(**entry, gate) == VersionGate::Supported;
}

boost::asio::awaitable<bool> claude_version_verified(ClaudeVersionGateCache& cache, std::filesystem::path executable)
{
    auto passed = claude_gate_passed(cache, std::move(executable), ClaudeGate::Haiku55);
    co_return co_await std::move(passed);
}

}
