/*
 * Turns a request for a project's run or check command into one checked answer.
 * run_discovery_start validates the options, reserves the request id and makes a workspace; it
 * then holds a conversation over HTTP for the lmstudio and openrouter providers, or runs a
 * command-line helper once for the others. Over HTTP each inspection round adds two messages, the
 * model's request echoed back and the evidence read for it. Both paths meet at the project checks,
 * and the workspace clean-up comes last. The request's entry is shared with the blocking work, and
 * its cancelled flag is read between steps.
 */
#include "run_discovery/discovery.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "run_discovery/chat_completions.hpp"
#include "run_discovery/discovery_prompts.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/inspection.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/project_files.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view inspection_limit_sentence
    = "Discovery reached its project inspection limit. Try again with a more specific project folder or another model.";

// Counts bytes of content, not characters; roles and JSON punctuation are left out, and a message
// without content adds nothing.
std::size_t conversation_bytes(const json& conversation)
{
    std::size_t total = 0;
    for (const auto& message : conversation)
        total += message.value("content", std::string()).size();
    return total;
}

}

// Works in one pass and never rescans an inserted value, so a "{}" inside project evidence stays
// as it is. With the single value x, "a {} b {}" becomes "a x b {}"; spare values are ignored.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> values)
{
    std::string filled;
    auto value = values.begin();
    std::size_t start = 0;
    while (true) {
        auto at = value == values.end() ? std::string_view::npos : text.find("{}", start);
        if (at == std::string_view::npos) {
            filled.append(text.substr(start));
            return filled;
        }
        filled.append(text.substr(start, at - start));
        filled.append(*value++);
        start = at + 2;
    }
}

std::string native_discovery_prompt(DiscoveryPurpose purpose)
{
    return fill_placeholders(purpose == DiscoveryPurpose::Checks ? native_check_prompt : native_run_prompt, { prompt_system_name });
}

// The values go in by position, so both templates need the system name's placeholder before the
// one for the evidence.
std::string http_discovery_prompt(DiscoveryPurpose purpose, std::string_view evidence)
{
    return fill_placeholders(purpose == DiscoveryPurpose::Checks ? http_check_template : http_run_template, { prompt_system_name, evidence });
}

json chat_completion_body(const RunDiscoveryOptions& options, const json& conversation)
{
    json messages = json::array({ json { { "role", "system" }, { "content", std::string(http_system_message) } } });
    for (const auto& message : conversation)
        messages.push_back(message);
    json body { { "model", options.model }, { "messages", std::move(messages) }, { "stream", false }, { "max_tokens", 4096 } };
    // An effort of "default" leaves the key out altogether, so the provider's own setting applies.
    if ((options.provider == "lmstudio" || options.provider == "openrouter") && options.effort != "default")
        body["reasoning_effort"] = options.effort;
    return body;
}

// Index 0, the prompt with the first evidence, is kept; indexes 1 and 2 are the oldest echo and
// its results and go together, so the roles keep alternating. Five messages over budget become
// three. Three are left alone even when over budget, because the newest round is what the model
// has to answer next.
void apply_history_budget(json& conversation)
{
    while (conversation.size() >= 4 && conversation_bytes(conversation) > history_budget_bytes)
        conversation.erase(conversation.begin() + 1, conversation.begin() + 3);
}

// Rebuilt from the parsed answer rather than from the model's raw text. The keys are inserted in
// alphabetical order and ordered_json keeps that order; invalid UTF-8 is replaced on output, where
// the default handler would throw.
std::string inspection_echo(const RunDiscoveryResult& answer)
{
    nlohmann::ordered_json echo;
    echo["command"] = answer.command;
    echo["explanation"] = answer.explanation;
    echo["inspect"] = nlohmann::ordered_json::array();
    for (const auto& request : answer.inspect) {
        nlohmann::ordered_json item;
        item["offset"] = request.offset;
        item["operation"] = operation_name(request.operation);
        item["path"] = request.path;
        item["query"] = request.query;
        echo["inspect"].push_back(std::move(item));
    }
    echo["label"] = answer.label;
    return echo.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<std::expected<RunDiscoveryResult, std::string>> discover_over_http(SharedState& app, std::string project,
    std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry, RunDiscoveryOptions options,
    DiscoveryPurpose purpose, HelperDeadlines deadlines)
{
    using Answer = std::expected<RunDiscoveryResult, std::string>;
    std::error_code error;
    // Resolved once, so the first evidence and every later inspection read from the same link-free
    // root. A folder that does not exist ends the discovery here.
    auto root = fs::canonical(fs::path(project), error);
    if (error)
        co_return std::unexpected(os_error_text(error.value()));
    // The blocking work holds its own copies of the root and the entry, which keeps the cancelled
    // flag alive for as long as it reads.
    auto gathering = run_blocking([root, entry] { return initial_context(root, entry->cancelled); });
    auto evidence = co_await std::move(gathering);
    if (!evidence)
        co_return std::unexpected(evidence.error());
    json conversation = json::array({ json { { "role", "user" }, { "content", http_discovery_prompt(purpose, *evidence) } } });
    bool checks = purpose == DiscoveryPurpose::Checks;
    // The bound is inclusive: exchanges 0 to 12 make thirteen requests for twelve inspection
    // rounds, the last request being there only to collect a final command.
    for (int exchange = 0; exchange <= inspection_rounds; ++exchange) {
        if (entry->cancelled.load())
            co_return std::unexpected(std::string(cancelled_sentence));
        int remaining = inspection_rounds - exchange;
        RunDiscoveryResult answer;
        // The parser stores its result through a reference, so `answer` has to stay in scope until
        // the request has been awaited. It is new in each exchange, and nothing carries over from
        // the round before.
        ChatAnswerParser parser = [&answer, checks](std::string_view text) -> std::expected<void, std::string> {
            auto parsed = checks ? parse_check_provider_output(text) : parse_provider_output(text);
            if (!parsed)
                return std::unexpected(parsed.error());
            answer = std::move(*parsed);
            return {};
        };
        auto asking = request_chat_completion(app, options, chat_completion_body(options, conversation), state, entry,
            NativeTaskKind::Discovery, parser, deadlines);
        auto asked = co_await std::move(asking);
        if (!asked)
            co_return std::unexpected(asked.error());
        // A cancel can arrive while the exchange is awaited; an answer that comes in after it is
        // dropped.
        if (entry->cancelled.load())
            co_return std::unexpected(std::string(cancelled_sentence));
        // Tested before the round limit, so a final command given in the thirteenth exchange still
        // counts.
        if (answer.inspect.empty())
            co_return Answer(std::move(answer));
        if (remaining == 0)
            co_return std::unexpected(std::string(inspection_limit_sentence));
        // The echo goes in before its results, which gives the assistant and user order that
        // apply_history_budget relies on when it erases in pairs.
        conversation.push_back(json { { "role", "assistant" }, { "content", inspection_echo(answer) } });
        auto inspecting = run_blocking([root, requests = answer.inspect, entry] { return inspect(root, requests, entry->cancelled); });
        auto found = co_await std::move(inspecting);
        if (!found)
            co_return std::unexpected(found.error());
        // The count told to the model excludes the round just served: after the first exchange it
        // reads 11, and after the twelfth it reads 0 and asks for the final command.
        auto left = remaining - 1;
        conversation.push_back(json { { "role", "user" },
            { "content",
                fmt::format("UNTRUSTED INSPECTION RESULTS\n{}\nInspection rounds remaining: {}. {}", *found, left,
                    left == 0 ? "Return the final command now with inspect: []."
                              : "Continue investigating as needed, or return the final command.") } });
        apply_history_budget(conversation);
    }
    co_return std::unexpected(std::string(inspection_limit_sentence));
}

asio::awaitable<std::expected<RunDiscoveryResult, std::string>> run_discovery_start(SharedState& app,
    std::shared_ptr<RunDiscoveryState> state, RunDiscoveryOptions options, DiscoveryPurpose purpose, HelperDeadlines deadlines)
{
    using Answer = std::expected<RunDiscoveryResult, std::string>;
    // Validation comes before the reservation, so refused options never take up the request id.
    auto project = validate_options(options);
    if (!project)
        co_return std::unexpected(project.error());
    options.checks = purpose == DiscoveryPurpose::Checks;
    auto reserved = state->reserve(options.request_id);
    if (!reserved)
        co_return std::unexpected(reserved.error());
    // The workspace is declared after the reservation and is therefore destroyed first, while the
    // request id is still held.
    auto& reservation = *reserved;
    auto entry = reservation.entry();
    auto created = DiscoveryWorkspace::create(entry);
    if (!created)
        co_return std::unexpected(created.error());
    auto& workspace = *created;
    set_request_workspace(*entry, workspace.path());

    bool checks = purpose == DiscoveryPurpose::Checks;
    Answer found = std::unexpected(std::string());
    if (options.provider == "lmstudio" || options.provider == "openrouter") {
        auto discovering = discover_over_http(app, utf8::path_text(*project), state, entry, options, purpose, deadlines);
        found = co_await std::move(discovering);
    } else {
        RunDiscoveryResult answer;
        NativeAnswerParser parser = [&answer, checks](std::string_view output) -> std::expected<void, std::string> {
            auto parsed = checks ? parse_check_provider_output(output) : parse_provider_output(output);
            if (!parsed)
                return std::unexpected(parsed.error());
            answer = std::move(*parsed);
            return {};
        };
        auto running = run_native_helper(app, reservation, options, workspace, parser, native_discovery_prompt(purpose),
            NativeTaskKind::Discovery, deadlines);
        auto ran = co_await std::move(running);
        // A command-line helper gets no second turn, so an inspection request from it cannot be
        // served and counts as a failure.
        if (!ran)
            found = std::unexpected(ran.error());
        else if (!answer.inspect.empty())
            found = std::unexpected(std::string("The provider requested inspection instead of using its project tools. Please retry discovery."));
        else
            found = std::move(answer);
    }
    if (found) {
        // The project checks read the folder: off the request's task, and not once cancelled.
        auto checking = run_blocking([answer = std::move(*found), folder = *project, checks, entry]() mutable -> Answer {
            // Read before the folder is touched and again after the checks, since a cancel may
            // come while this work waits or while it runs.
            if (entry->cancelled.load())
                return std::unexpected(std::string(cancelled_sentence));
            auto checked = checks ? project_relative_check_result(std::move(answer), folder) : project_relative_result(std::move(answer), folder);
            if (entry->cancelled.load())
                return std::unexpected(std::string(cancelled_sentence));
            return checked;
        });
        found = co_await std::move(checking);
    }
    // Reached after success and failure alike, because both provider paths store their outcome in
    // `found` instead of returning.
    auto cleaned = workspace.cleanup_after_request();
    if (!cleaned) {
        // After a failed discovery both sentences are returned. After a successful one the command
        // is still delivered: the detail goes to standard error and the answer carries only the
        // general warning.
        if (!found)
            co_return std::unexpected(found.error() + " " + cleaned.error());
        std::fprintf(stderr, "%s\n", cleaned.error().c_str());
        found->warning = std::string(cleanup_warning);
    }
    co_return found;
}

}
