/*
 * Takes the process from its arguments to a running mode. Release-QA activation comes first
 * because the choice of mode consults it; that choice is a refusal, the stdio bridge or the
 * desktop. The first two end the process inside run, and only the desktop goes on to build its
 * configuration on a separate thread and enter the shell.
 */
#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <vector>

#include <fmt/format.h>

#include "agents/stdio_bridge.hpp"
#include "app/shell_builder.hpp"
#include "base/tls.hpp"
#include "desktop/spelling/spelling_defaults.hpp"
#include "desktop/startup_guard/startup_guard.hpp"
#include "platform/web_view_drawing.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr std::size_t configuration_stack_size = 8 * 1024 * 1024;

[[noreturn]] void exit_with(const EarlyExit& exit)
{
    if (!exit.standard_error.empty()) {
        std::fwrite(exit.standard_error.data(), 1, exit.standard_error.size(), stderr);
        std::fflush(stderr);
    }
    std::exit(exit.status);
}

// Shared between build_configuration and its thread. The factory is borrowed, so the job and the
// factory must outlive the thread, which the join ensures.
struct ConfigurationJob {
    const std::function<AppContext()>* factory;
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_configuration_thread(void* argument)
{
    auto* job = static_cast<ConfigurationJob*>(argument);
    // An exception leaving a thread's start function would terminate the process, so it is turned
    // into a flag that the joining side reports with status 101.
    try {
        job->context = (*job->factory)();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

}

std::optional<EarlyExit> activate_release_qa(const char* root_value)
{
    auto activated = release_qa::activate_from_environment(root_value);
    if (activated)
        return std::nullopt;
    return EarlyExit { 78, fmt::format("tavrin.release-qa rejected: {}\n", activated.error()) };
}

// Only the first argument selects the mode. The bridge flag without a second argument gives an
// empty path, and an unrecognised first argument starts the desktop.
StartDecision decide_start_mode(std::span<const std::string_view> arguments)
{
    std::string_view first = arguments.empty() ? std::string_view {} : arguments[0];
    if (first == bridge_flag) {
        // In release-QA mode the bridge is refused without a word.
        if (!release_qa::require_providers())
            return EarlyExit { 78, {} };
        return BridgeStart { arguments.size() > 1 ? std::string(arguments[1]) : std::string {} };
    }
    if (first == dispose_store_flag) {
        if (!release_qa::is_active())
            return EarlyExit { 78, "tavrin.release-qa disposal requires an explicit owned QA profile\n" };
        return DesktopStart { .dispose_store = true };
    }
    return DesktopStart {};
}

AppContext build_configuration(const std::function<AppContext()>& factory)
{
    ConfigurationJob job { &factory, std::nullopt, false };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, configuration_stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_configuration_thread, &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number instead of setting errno, so that value is what
    // strerror gets.
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::abort();
    }
    // The job's fields may be read only after this join, which also keeps the job on this stack
    // alive while the thread writes to it.
    pthread_join(thread, nullptr);
    if (job.failed || !job.context)
        exit_with(EarlyExit { 101, "tavrin.startup the built-in configuration failed during creation\n" });
    return std::move(*job.context);
}

int run(int argc, char** argv)
{
    // A write to a child that has gone must fail with EPIPE, not end the application.
    std::signal(SIGPIPE, SIG_IGN);

    // 1. Release-QA activation comes before everything else.
    if (auto refused = activate_release_qa(std::getenv("TAVRIN_RELEASE_QA_ROOT")))
        exit_with(*refused);

    // 2. TLS, for every mode.
    install_default_tls_provider();

    // 3. The start mode.
    std::vector<std::string_view> arguments;
    // Starts at 1 to skip the program name. The views point into argv, which lasts as long as the
    // process.
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    auto decision = decide_start_mode(arguments);
    if (auto* exit = std::get_if<EarlyExit>(&decision))
        exit_with(*exit);
    // The bridge leaves here, before the spelling, drawing and configuration steps that only the
    // desktop needs.
    if (auto* bridge = std::get_if<BridgeStart>(&decision)) {
        int status = agents::run_stdio_bridge(bridge->path);
        std::fflush(stdout);
        std::exit(status);
    }
    // The other two outcomes have ended the process by now, so the decision holds a DesktopStart.
    bool dispose_store = std::get<DesktopStart>(decision).dispose_store;

    // 4. Spelling defaults and the drawing path before the first web view.
    spelling::register_spelling_defaults();
    platform::choose_web_view_drawing();

    // 5. The built-in configuration, on its own large-stack thread.
    AppContext context = build_configuration(app_context);

    // 6 and 7. Assemble the shell and run its loop; the loop ends the process itself.
    auto built = build_and_run_shell(std::move(context), dispose_store);
    if (!built)
        exit_with(EarlyExit { 1, startup_line("native-build", "build-failed", 0) });
    return 0;
}

}
