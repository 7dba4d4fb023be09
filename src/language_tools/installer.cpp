/*
 * Installs one managed language tool into a folder of its own and keeps it only if its servers
 * prove to work. `install_tool` holds the install lock throughout, returns early when a usable
 * installation exists, and otherwise hands a fresh folder to `attempt`, which runs
 * `install_payload`, probes the resulting launches and compares their file identities from before
 * and after. The outcome, an installation id or an error, then goes into the settings under the
 * settings lock, to disk first and to memory second. Failures travel as sentences in
 * `std::expected`.
 */
#include "language_tools/installer.hpp"

#include <csignal>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "language_tools/health.hpp"
#include "language_tools/identity.hpp"
#include "language_tools/language_recipes.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/probe.hpp"
#include "language_tools/storage.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<void, std::string>;

// Also the answer when a launch points outside the new folder, since `launches_inside` folds both
// cases into one bool.
constexpr const char* incomplete_installation = "The installer finished without a complete language server.";

// Follows symlinks, so a linked `npm-cli.js` counts as long as its target is a regular file; a
// failing `stat` counts as no file.
bool installer_regular_file(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Builds a script that compares version numbers part by part, not as text. With the minimum [22,
// 15, 1], Node 22.15.0 ties on the first two parts and fails on 0 >= 1, so it exits 1, while
// 22.16.0 wins on the second part and exits 0. The text passes through `fmt`, so a literal brace
// added to the script would have to be doubled.
std::string node_check_script(std::string_view id)
{
    auto minimum = id == "solidity" ? "[22, 15, 1]" : "[20, 0, 0]";
    return fmt::format("const a=process.versions.node.split('.').map(Number),b={};process.exit(a[0]>b[0]||(a[0]===b[0]&&"
                       "(a[1]>b[1]||(a[1]===b[1]&&a[2]>=b[2])))?0:1)",
        minimum);
}

/// Node.js of at least the tool's minimum version, exiting 0 within the limit.
asio::awaitable<bool> node_recent_enough(const fs::path& node, const fs::path& root, std::string_view id)
{
    LaunchSpec check { node, { "-e", node_check_script(id) }, {}, std::nullopt };
    auto built = command(check, root);
    built.standard_input = process::Stdio::Null;
    built.standard_output = process::Stdio::Null;
    built.standard_error = process::Stdio::Null;
    auto started = co_await OwnedProcess::spawn(built);
    if (!started)
        co_return false;
    auto deadline = std::chrono::steady_clock::now() + parameters().node_check_limit;
    co_await started->child().exit_or(deadline);
    // Read before `terminate()`, so the answer tells what the child did by the deadline and not
    // how it was ended afterwards. A child still running has no inner status and counts as not
    // recent enough.
    auto status = started->child().try_wait();
    co_await started->terminate();
    co_return status && *status && (*status)->success();
}

// An empty `check` stands for a manual installation and passes; calling an empty `std::function`
// would throw instead.
asio::awaitable<Outcome> run_check(const InstallCheck& check)
{
    if (!check)
        co_return Outcome {};
    co_return co_await check();
}

/// Every script (npm) or command (go) of the new installation lies inside its folder.
bool launches_inside(const LanguageToolSpec& row, const std::vector<LaunchSpec>& found, const fs::path& target)
{
    if (found.size() != row.server_count())
        return false;
    for (const auto& launch : found) {
        // For npm the first argument, the script, is what must lie inside; the launch's command is
        // not looked at. A launch without arguments therefore fails.
        if (row.is_npm()) {
            if (launch.args.empty() || !path_inside(fs::path(launch.args.front()), target))
                return false;
        } else if (!path_inside(launch.command, target)) {
            return false;
        }
    }
    return true;
}

// Copies the settings afresh on each call, so switching off automatic installation or this tool
// during a long run stops it at the next check.
asio::awaitable<Outcome> automatic_check(std::shared_ptr<LanguageToolRuntime> state, std::string id)
{
    auto settings = co_await state->copy_settings();
    if (settings.auto_install && !settings.disabled(id))
        co_return Outcome {};
    co_return std::unexpected("Automatic installation is disabled for this language tool. Install it in Settings.");
}

/// Installs into `target` and proves the new servers answer; the verified identities.
asio::awaitable<std::expected<ToolIdentity, std::string>> attempt(const fs::path& root, const fs::path& target,
    const LanguageToolSpec& row, const std::optional<fs::path>& project, const InstallCheck& check)
{
    if (auto installed = co_await install_payload(root, target, row, project, check); !installed)
        co_return std::unexpected(installed.error());
    auto found = launches(row, target);
    if (!launches_inside(row, found, target))
        co_return std::unexpected(incomplete_installation);
    // Taken with content digests before any server runs, as the baseline for the comparison after
    // the probes.
    auto identities = tool_identities_inner(row.id, found, true);
    if (!identities)
        co_return std::unexpected("The installed language server identity is unavailable.");
    for (const auto& launch : found) {
        if (auto checked = co_await run_check(check); !checked)
            co_return std::unexpected(checked.error());
        // Comes before the probe, so a launch refused for this project is not started.
        if (project)
            if (auto valid = validate_launch_project(launch, *project); !valid)
                co_return std::unexpected(valid.error());
        if (auto probed = co_await initialize_probe(parameters().probe_limit, launch, root); !probed)
            co_return std::unexpected(probed.error());
    }
    // Running the servers must not have altered the files they start from; otherwise the
    // identities about to be recorded would describe something other than what was probed.
    auto again = tool_identities_inner(row.id, found, true);
    if (!again || !(*again == *identities))
        co_return std::unexpected("The installed language server changed during verification.");
    co_return *identities;
}

}

// `ci` installs exactly what the lock file names and fails when it disagrees with `package.json`;
// `--ignore-scripts` keeps the packages' own install scripts from running. The list is built once
// and lives as long as the program, so callers may keep the reference.
const std::vector<std::string>& npm_install_arguments()
{
    static const std::vector<std::string> arguments { "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--omit=dev",
        "--include=optional", "--install-strategy=hoisted",
        "--registry=" + std::string(language_recipes::registry_base_url) };
    return arguments;
}

// Tries places relative to the real binary and to the path as given, and the first regular file
// wins. If `/usr/local/bin/node` links to `/opt/node/bin/node`, the second candidate is
// `/opt/node/bin/../lib/node_modules/npm/bin/npm-cli.js` and the third starts from
// `/usr/local/bin` instead.
std::optional<fs::path> npm_cli(const fs::path& node)
{
    std::error_code error;
    auto resolved = fs::canonical(node, error);
    if (error)
        resolved = node;
    // A bare name such as `node` has no parent, and the candidates would then depend on the
    // working folder.
    if (!resolved.has_parent_path() || !node.has_parent_path())
        return std::nullopt;
    // The last is Debian's own npm, which its nodejs package keeps under share.
    for (const auto& candidate : { resolved.parent_path() / "node_modules/npm/bin/npm-cli.js",
             resolved.parent_path() / "../lib/node_modules/npm/bin/npm-cli.js",
             node.parent_path() / "../lib/node_modules/npm/bin/npm-cli.js",
             resolved.parent_path() / "../share/nodejs/npm/bin/npm-cli.js" })
        if (installer_regular_file(candidate))
            return candidate;
    return std::nullopt;
}

asio::awaitable<Outcome> run_installer(process::Command command)
{
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Null;
    command.standard_error = process::Stdio::Null;
    // The installer may start processes of its own; a separate group lets them be ended together
    // without touching this program's group.
    command.group = process::ProcessGroup::Own;
    auto started = co_await OwnedProcess::spawn(command);
    if (!started)
        co_return std::unexpected("The language tool installer could not start safely: " + started.error());
    co_await started->child().exit_or(std::chrono::steady_clock::now() + parameters().installer_limit);
    auto status = started->child().try_wait();
    // Whatever the outcome, nothing of the installer's group outlives the run.
    co_await started->terminate();
    // The two levels differ: no outer value means the status could not be read, while an empty
    // inner one means the child was still running at the limit.
    if (!status)
        co_return std::unexpected("The language tool installer could not be monitored.");
    if (!*status)
        co_return std::unexpected("The language tool installation timed out. Retry in Settings after checking connectivity.");
    const auto& ended = **status;
    if (ended.success())
        co_return Outcome {};
    // For a signal, `value` is not an exit code, so a word takes its place; a plain exit of 1
    // reads "(exit 1)".
    auto shown = ended.kind == process::ExitStatus::Kind::Signaled ? std::string("terminated") : std::to_string(ended.value);
    co_return std::unexpected(fmt::format(
        "The language tool installer failed (exit {}). Check internet access and the required toolchain, then retry in Settings.",
        shown));
}

// `row` is held by reference across suspensions and must outlive the coroutine; the other
// parameters are copies in its frame.
asio::awaitable<Outcome> install_payload(
    fs::path root, fs::path target, const LanguageToolSpec& row, std::optional<fs::path> project, InstallCheck check)
{
    // Asked before the folder is made, so a refusal at this point leaves nothing on disk.
    if (auto checked = co_await run_check(check); !checked)
        co_return checked;
    if (auto made = private_dir(target); !made)
        co_return made;
    if (row.is_npm()) {
        auto node = system_binary("node");
        if (!node)
            co_return std::unexpected(std::string(row.install_hint));
        // Node is judged for the project before it is run for the version check, and once more
        // below with the npm script as its argument.
        if (project)
            if (auto valid = validate_launch_project(LaunchSpec { *node, {}, {}, std::nullopt }, *project); !valid)
                co_return valid;
        if (!co_await node_recent_enough(*node, root, row.id))
            co_return std::unexpected(std::string(row.install_hint));
        if (auto checked = co_await run_check(check); !checked)
            co_return checked;
        auto npm = npm_cli(*node);
        if (!npm)
            co_return std::unexpected("Node.js is available but npm is missing. Install Node.js with npm, then retry.");
        const auto* found = language_recipes::recipe(row.id);
        if (!found)
            co_return std::unexpected("The managed language tool recipe is unavailable.");
        if (auto valid = found->validate(); !valid)
            co_return valid;
        // Both files must be in place before npm starts, because `npm ci` refuses to work without
        // a lock file.
        if (auto written = atomic_bytes(target / "package.json", found->package_json); !written)
            co_return written;
        if (auto written = atomic_bytes(target / "package-lock.json", found->package_lock); !written)
            co_return written;
        // Passed below as the user and global configuration, so the registry or other settings in
        // the user's own npmrc files do not apply.
        for (const char* name : { "empty-user-npmrc", "empty-global-npmrc" })
            if (auto ready = private_empty_file(root / name); !ready)
                co_return ready;
        // Starts npm's script through the very Node binary that passed the version check, not
        // through whichever one an `npm` wrapper would find.
        LaunchSpec npm_launch { *node, { child_path(*npm) }, {}, std::nullopt };
        if (project)
            if (auto valid = validate_launch_project(npm_launch, *project); !valid)
                co_return valid;
        auto built = command(npm_launch, root);
        // Node reads the system's certificate store, so npm trusts what the system trusts
        // with its configuration files empty.
        built.arguments.insert(built.arguments.begin(), "--use-openssl-ca");
        for (const auto& argument : npm_install_arguments())
            built.arg(argument);
        // The prefix puts the packages into `target`, while the cache lies in `root` and so
        // outlives a failed attempt whose folder is removed.
        built.arg("--prefix").arg(child_path(target));
        built.arg("--userconfig").arg(child_path(root / "empty-user-npmrc"));
        built.arg("--globalconfig").arg(child_path(root / "empty-global-npmrc"));
        built.arg("--cache").arg(child_path(root / "npm-cache"));
        // The last chance to stop: once the child runs, `check` is not asked again until it has
        // ended.
        if (auto checked = co_await run_check(check); !checked)
            co_return checked;
        co_return co_await run_installer(std::move(built));
    }
    if (row.id == "go") {
        auto go = system_binary("go");
        if (!go)
            co_return std::unexpected(std::string(row.install_hint));
        if (auto made = private_dir(target / "bin"); !made)
            co_return made;
        // With an explicit version, `go install` ignores any `go.mod` nearby and repeated
        // installations request the same release.
        LaunchSpec go_launch { *go, { "install", "golang.org/x/tools/gopls@v0.20.0" }, {}, std::nullopt };
        if (project)
            if (auto valid = validate_launch_project(go_launch, *project); !valid)
                co_return valid;
        auto built = command(go_launch, root);
        // Puts the binary inside `target`, where `launches_inside` requires the command to be; the
        // module and build caches stay in `root` for later runs.
        built.env("GOBIN", child_path(target / "bin"));
        built.env("GOPATH", child_path(root / "go-cache"));
        built.env("GOCACHE", child_path(root / "go-build-cache"));
        // Keeps go from downloading another toolchain, so an installed one that is too old fails
        // the build. The next two settings shut out the user's go environment file and any
        // workspace file.
        built.env("GOTOOLCHAIN", "local");
        built.env("GOENV", "off");
        built.env("GOWORK", "off");
        built.env("GOPROXY", "https://proxy.golang.org");
        built.env("GOSUMDB", "sum.golang.org");
        if (auto checked = co_await run_check(check); !checked)
            co_return checked;
        co_return co_await run_installer(std::move(built));
    }
    co_return std::unexpected(std::string(row.install_hint));
}

asio::awaitable<Outcome> install_tool(Announcer announce, fs::path root, std::string id,
    std::shared_ptr<LanguageToolRuntime> state, bool automatic, std::optional<fs::path> project)
{
    const auto* row = find_tool(id);
    if (!row)
        co_return std::unexpected("Unknown language tool.");
    // Held to the end, cleanup included. A second caller for the same tool waits here and then
    // normally finds the finished installation through `verify_tool`.
    auto install_guard = co_await state->install_lock.lock();
    auto settings = co_await state->copy_settings();
    if (automatic && (!settings.auto_install || settings.disabled(id)))
        co_return std::unexpected("Automatic installation is disabled for this language tool. Install it in Settings.");
    // An error or an empty result does not end the call; it means that the tool has to be
    // installed.
    auto usable = co_await verify_tool(*row, root, settings, project);
    if (usable && !usable->empty())
        co_return Outcome {};
    if (automatic)
        if (auto checked = co_await automatic_check(state, id); !checked)
            co_return checked;
    auto installing = InstallingGuard::begin(state, root, id, announce);
    if (!installing)
        co_return std::unexpected(installing.error());
    // A fresh id gives each attempt its own folder, so a failure leaves the installation already
    // recorded in the settings untouched.
    auto installation = release_qa::random_uuid_v4();
    if (!installation)
        co_return std::unexpected("Language tool state is unavailable.");
    auto installation_id = release_qa::uuid_text(*installation);
    auto target = root / "tools" / id / installation_id;
    InstallCheck check;
    if (automatic)
        check = [state, id]() { return automatic_check(state, id); };
    auto outcome = co_await attempt(root, target, *row, project, check);

    Outcome answer;
    {
        // Taken only after the long attempt, so settings can change meanwhile; copying under the
        // lock carries those changes into what is written.
        auto guard = co_await state->settings_lock.lock();
        auto copy = state->settings_under_lock();
        if (outcome) {
            copy.installations[id] = installation_id;
            copy.errors.erase(id);
        } else {
            // The earlier installation id stays in place; a failure only adds its error.
            copy.errors[id] = outcome.error();
        }
        auto document = settings_document(copy);
        auto file = root / "settings.json";
        auto pending = run_blocking([file, document] { return atomic_json(file, document); });
        auto written = co_await std::move(pending);
        // Memory changes only after the file is written, so the two do not drift apart when the
        // write fails. The write error then also takes precedence over the outcome of the attempt.
        if (!written) {
            answer = std::unexpected(written.error());
        } else {
            state->settings_under_lock() = std::move(copy);
            state->bump();
            answer = outcome ? Outcome {} : Outcome(std::unexpected(outcome.error()));
        }
        if (outcome && written) {
            auto again = launches(*row, target);
            auto identities = tool_identities_inner(id, again, true);
            // A mismatch does not fail the installation; the health is just not remembered.
            if (identities && *identities == *outcome)
                for (auto& identity : *identities)
                    remember_health(HealthKey { root, id }, std::move(identity), std::nullopt);
        }
    }
    // A failed attempt's partial files are of no use once its error is recorded.
    if (!outcome) {
        // A folder that cannot be removed does not change the answer.
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    co_return answer;
}

}
