/*
 * Answers one language query by starting a language server for a project file, talking JSON-RPC
 * with it over its pipes and terminating it afterwards. run_query checks the request, takes one of
 * two process-wide permits, picks a launch and races the session against a timer. run_session does
 * the handshake, opens the file's text, asks the question and shapes the reply. Its requests go
 * through exchange, which adds a time limit to exchange_messages. The file and the tool settings
 * are checked again after each long wait, because both can change meanwhile. Failures travel back
 * as sentences in std::unexpected.
 */
#include "language_tools/language_session.hpp"

#include <list>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "language_tools/detection.hpp"
#include "language_tools/health.hpp"
#include "language_tools/identity.hpp"
#include "language_tools/language_result.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/probe.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_queries {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace lt = tavrin_vazi_lib::language_tools;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using Answer = std::expected<json, std::string>;

namespace {

// The number of messages read while waiting for one reply. Notifications, server requests and
// non-object messages count too, so a chatty server cannot hold the loop forever.
constexpr std::size_t message_limit = 128;
// Passed to the reader as the limit for each single message: 1 MiB.
constexpr std::size_t body_limit = 1048576;

/// The two permits and the tasks waiting for one, oldest first.
struct Slots {
    // A queued acquire call. resume takes true when a permit was handed over and false when the
    // wait was given up; whoever takes the waiter out of the queue calls it, so it runs once.
    struct Waiter {
        std::move_only_function<void(bool)> resume;
    };
    std::mutex mutex;
    // Permits nobody holds. It is above zero only while the queue is empty, since release_slot
    // passes a permit straight to a waiter instead of raising this count.
    int free = 2;
    std::list<std::shared_ptr<Waiter>> queue;

    /// Removes a waiter still queued and resumes it without a permit.
    void give_up(const std::shared_ptr<Waiter>& waiter)
    {
        std::unique_lock lock(mutex);
        auto found = std::find(queue.begin(), queue.end(), waiter);
        if (found == queue.end())
            return;
        // Taking the waiter out under the mutex decides the outcome: a later release_slot can no
        // longer find it and hand it a permit.
        queue.erase(found);
        auto resume = std::move(waiter->resume);
        // The callback is moved out first and then called without the mutex, so whatever it does
        // cannot block on this lock.
        lock.unlock();
        resume(false);
    }
};

// One instance for the process. Callers hold the shared pointer, so queued timer and cancellation
// callbacks keep the state alive on their own.
std::shared_ptr<Slots> slots()
{
    static auto shared = std::make_shared<Slots>();
    return shared;
}

// Gives back one permit. With a waiter queued, the oldest one gets it directly and free stays as
// it is: with two permits held and one task waiting, free is 0 before and after. This keeps a
// newcomer from overtaking the queue.
void release_slot()
{
    auto state = slots();
    std::unique_lock lock(state->mutex);
    if (state->queue.empty()) {
        ++state->free;
        return;
    }
    auto next = std::move(state->queue.front());
    state->queue.pop_front();
    auto resume = std::move(next->resume);
    lock.unlock();
    resume(true);
}

// The enum value is the index, with no range check. A new or reordered QueryOperation needs the
// same change here and in capability_of.
std::string_view method_of(QueryOperation operation)
{
    constexpr std::array<std::string_view, 4> methods { "textDocument/definition", "textDocument/references", "textDocument/hover",
        "textDocument/documentSymbol" };
    return methods[static_cast<std::size_t>(operation)];
}

// The key that validate_capabilities looks up in the server's initialize result, in the same enum
// order as method_of.
std::string_view capability_of(QueryOperation operation)
{
    constexpr std::array<std::string_view, 4> capabilities { "definitionProvider", "referencesProvider", "hoverProvider",
        "documentSymbolProvider" };
    return capabilities[static_cast<std::size_t>(operation)];
}

// Turns off build scripts, checks and procedural macros. run_session uses it twice, as
// initialization options and as the answer to configuration requests, so both ways of asking give
// the server the same values.
json rust_analyzer_settings()
{
    return json { { "cargo", { { "buildScripts", { { "enable", false } } } } }, { "check", { { "enable", false } } }, { "checkOnSave", false },
        { "procMacro", { { "enable", false } } } };
}

// The result for a request the server sends to us. The caller must have checked that "method"
// exists and is a string, because the lookup on a const object has no fallback. Edits are refused,
// and an unknown method gets null so that the server still receives a reply.
json server_answer(const json& message, const json& settings, const std::string& root_uri)
{
    const auto& method = message["method"].get_ref<const std::string&>();
    if (method == "workspace/applyEdit")
        return json { { "applied", false }, { "failureReason", "Language queries are read-only." } };
    if (method == "workspace/configuration") {
        // One answer per requested item, in the order asked, as the protocol matches them by
        // position. Missing or non-array items give an empty array.
        json answers = json::array();
        auto items = json::json_pointer("/params/items");
        if (message.contains(items) && message.at(items).is_array())
            for (const auto& item : message.at(items))
                answers.push_back(configuration_item(item, settings));
        return answers;
    }
    if (method == "workspace/workspaceFolders")
        return json::array({ json { { "name", "project" }, { "uri", root_uri } } });
    return nullptr;
}

// Cuts by decoded characters, not bytes, so a multi-byte character is not split. For "héllo" and a
// count of 2, at moves by 1 and then by 2, and the first 3 bytes, "hé", are kept. Shorter text
// comes back whole.
std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t kept = 0; at < text.size() && kept < count; ++kept)
        at += utf8::decode_at(text, at).second;
    return std::string(text.substr(0, at));
}

// The type test comes before the conversion, so an id sent as a string, a fraction or null is a
// mismatch and not an exception.
bool same_id(const json& id, std::uint32_t wanted)
{
    return id.is_number_integer() && !id.is_number_float() && id.get<std::int64_t>() == static_cast<std::int64_t>(wanted);
}

// Sends one request and reads until its reply arrives. Servers may send notifications, requests of
// their own or replies to other ids in between; requests are answered on the spot, since a server
// may hold back its reply until it has them. It has no clock of its own: exchange adds one.
asio::awaitable<Answer> exchange_messages(std::optional<process::Child::Pipe>& input, language_framing::MessageReader& output,
    std::uint32_t id, std::string method, json params, const json& settings, const std::string& root_uri)
{
    json request { { "id", id }, { "jsonrpc", "2.0" }, { "method", std::move(method) }, { "params", std::move(params) } };
    auto sending = language_framing::send_message(std::move(request), input);
    if (auto sent = co_await std::move(sending); !sent)
        co_return std::unexpected(sent.error());
    for (std::size_t read = 0; read < message_limit; ++read) {
        auto message = co_await output.read_message(body_limit);
        if (!message)
            co_return std::unexpected(message.error());
        if (!message->is_object())
            continue;
        // Tested before the id, because the server numbers its own requests independently. A
        // server request with id 2 must not be taken for the reply to our request 2.
        if (auto found = message->find("method"); found != message->end() && found->is_string()) {
            // With an id it is a request and gets an answer that echoes the id unchanged, whatever
            // its type. Without one it is a notification and is dropped.
            if (auto server_id = message->find("id"); server_id != message->end()) {
                json response { { "id", *server_id }, { "jsonrpc", "2.0" }, { "result", server_answer(*message, settings, root_uri) } };
                auto answering = language_framing::send_message(std::move(response), input);
                if (auto answered = co_await std::move(answering); !answered)
                    co_return std::unexpected(answered.error());
            }
            continue;
        }
        auto found_id = message->find("id");
        // Replies with another id are skipped, not treated as failures.
        if (found_id == message->end() || !same_id(*found_id, id))
            continue;
        if (auto error = message->find("error"); error != message->end()) {
            std::string text = "The server rejected the request.";
            // The server's own text is used only when "message" is a string; otherwise the general
            // sentence stays. The text is cut to 500 characters because the server controls its
            // length.
            if (error->is_object())
                if (auto said = error->find("message"); said != error->end() && said->is_string())
                    text = said->get<std::string>();
            co_return std::unexpected("Language query failed: " + first_characters(text, 500));
        }
        if (auto result = message->find("result"); result != message->end())
            co_return std::move(*result);
        co_return std::unexpected(std::string("The language server returned no result."));
    }
    co_return std::unexpected(std::string("The language server emitted too many messages without answering."));
}

/// What the health recording of a session compares with.
struct HealthContext {
    fs::path root;
    std::string id;
    // The installation recorded for the tool when run_query last looked under the lock; empty when
    // the settings had none.
    std::optional<std::string> installation;
    // The identities taken before the process was started. record_health computes them again and
    // requires equality.
    lt::ToolIdentity identities;
    lt::Announcer announce;
};

// Everything a session needs. launch, child and output are references into run_query's coroutine
// frame, so the session must end before that frame does; the other members are held by value.
struct SessionInputs {
    std::string language;
    const lt::LaunchSpec& launch;
    process::Child& child;
    language_framing::MessageReader& output;
    std::string root_uri;
    HealthContext health;
    fs::path project;
    LanguageToolQuery query;
    fs::path file;
    std::string file_uri;
};

// No entry gives nullopt, so comparing two results also notices an installation that was added or
// removed, not just one that changed.
std::optional<std::string> installation_of(const lt::Settings& settings, const std::string& id)
{
    auto found = settings.installations.find(id);
    if (found == settings.installations.end())
        return std::nullopt;
    return found->second;
}

// Stores the server as healthy once it has initialized, but only if the settings, the project
// check and the executable identities still match what the launch was based on. The checks and the
// write share one hold of the settings lock, so the settings cannot change between them.
asio::awaitable<std::expected<void, std::string>> record_health(const SessionInputs& inputs, const fs::path& project)
{
    const auto& health = inputs.health;
    auto state = lt::runtime(health.root);
    if (!state)
        co_return std::unexpected(state.error());
    std::uint64_t generation = 0;
    {
        auto guard = co_await (*state)->settings_lock.lock();
        const auto& settings = (*state)->settings_under_lock();
        if (settings.disabled(health.id) || installation_of(settings, health.id) != health.installation)
            co_return std::unexpected(
                std::string("The language tool settings changed during initialization. Retry using the current installation."));
        if (auto valid = lt::validate_launch_project(inputs.launch, project); !valid)
            co_return std::unexpected(valid.error());
        auto again = lt::tool_identities_inner(health.id, { inputs.launch }, true);
        if (!again || *again != health.identities)
            co_return std::unexpected(std::string("The language server executable changed during initialization."));
        for (const auto& identity : *again)
            lt::remember_health(lt::HealthKey { health.root, health.id }, identity, std::nullopt);
        // Read while the lock is still held, so the announced number belongs to the state just
        // written.
        generation = (*state)->generation.load();
    }
    // Called after the guard's block has ended, so the callback runs without the settings lock.
    if (health.announce)
        health.announce(generation);
    co_return std::expected<void, std::string> {};
}

// The whole conversation in protocol order: initialize, initialized, didOpen, the question,
// shutdown, exit. Any failure before the answer is shaped ends it early without a shutdown;
// run_query terminates the process in every case.
asio::awaitable<Answer> run_session(SessionInputs inputs)
{
    const auto& limits = query_limits();
    // For languages other than Rust this is an empty object, which is also what their
    // configuration requests get back when no section is named.
    json settings = inputs.language == "rust" ? rust_analyzer_settings() : json::object();
    json options = inputs.language == "rust" ? rust_analyzer_settings() : inputs.launch.initialization_options.value_or(json(nullptr));
    // UTF-16 is the only position encoding offered, and validate_capabilities refuses a server
    // that picks another. For shell scripts the configuration capability is declared as false.
    json capabilities { { "general", { { "positionEncodings", { "utf-16" } } } },
        { "textDocument", { { "definition", { { "linkSupport", true } } }, { "documentSymbol", { { "hierarchicalDocumentSymbolSupport", true } } } } },
        { "workspace", { { "configuration", inputs.language != "shellscript" }, { "workspaceFolders", true } } } };
    json params { { "capabilities", std::move(capabilities) }, { "initializationOptions", std::move(options) },
        { "processId", static_cast<std::int64_t>(::getpid()) }, { "rootUri", inputs.root_uri },
        { "workspaceFolders", json::array({ json { { "name", "project" }, { "uri", inputs.root_uri } } }) } };
    // The pipe is taken out of the child and owned by this coroutine; all later sends must use
    // this one variable.
    auto input = inputs.child.take_stdin();
    // The ids 1, 2 and 3 are fixed per session. They must differ, because exchange_messages
    // recognizes a reply by its id alone.
    auto initializing = exchange(input, inputs.output, 1, "initialize", std::move(params), settings, inputs.root_uri, limits.request);
    auto initialized = co_await std::move(initializing);
    if (!initialized)
        co_return std::unexpected(initialized.error());
    // Checked before record_health, so a server that gave no usable initialize result is not
    // recorded as healthy.
    if (!initialized->is_object() || !initialized->contains("capabilities") || !(*initialized)["capabilities"].is_object())
        co_return std::unexpected(std::string("The language server refused initialization."));
    // Done before the capability check: a server that starts properly but lacks this one operation
    // still counts as healthy.
    if (auto recorded = co_await record_health(inputs, inputs.project); !recorded)
        co_return std::unexpected(recorded.error());
    auto notifying = language_framing::send_message(json { { "jsonrpc", "2.0" }, { "method", "initialized" }, { "params", json::object() } }, input);
    if (auto sent = co_await std::move(notifying); !sent)
        co_return std::unexpected(sent.error());
    if (auto supported = validate_capabilities(*initialized, capability_of(inputs.query.operation)); !supported)
        co_return std::unexpected(supported.error());
    // Startup can take a while, so the file is read again. The position, the fingerprint and the
    // text sent to the server all come from this one read and therefore agree with each other.
    auto reread = scoped_file(inputs.project, inputs.query.path);
    if (!reread)
        co_return std::unexpected(reread.error());
    if (reread->project != inputs.project || reread->file != inputs.file)
        co_return std::unexpected(std::string("The requested source path changed while the language server started."));
    auto at = position(inputs.query, reread->text);
    if (!at)
        co_return std::unexpected(at.error());
    // Returned as the source's "sha256", so the caller can tell which content the positions refer
    // to.
    auto fingerprint = lt::hex(lt::sha256(reread->text));
    json opened { { "jsonrpc", "2.0" }, { "method", "textDocument/didOpen" },
        { "params",
            { { "textDocument",
                { { "languageId", inputs.language }, { "text", reread->text }, { "uri", inputs.file_uri }, { "version", 1 } } } } } };
    auto opening = language_framing::send_message(std::move(opened), input);
    if (auto sent = co_await std::move(opening); !sent)
        co_return std::unexpected(sent.error());
    json asked { { "textDocument", { { "uri", inputs.file_uri } } } };
    // position may succeed without giving a position; the request then carries only the document.
    if (*at)
        asked["position"] = **at;
    // Only a references request takes a context; here the declaration itself is included among the
    // results.
    if (inputs.query.operation == QueryOperation::references)
        asked["context"] = json { { "includeDeclaration", true } };
    auto asking = exchange(input, inputs.output, 2, std::string(method_of(inputs.query.operation)), std::move(asked), settings,
        inputs.root_uri, limits.request);
    auto response = co_await std::move(asking);
    if (!response)
        co_return std::unexpected(response.error());
    auto relative = relative_path(inputs.file, inputs.project);
    if (!relative)
        co_return std::unexpected(std::string("The source file is outside the project."));
    auto shaped = bounded_result(*response, inputs.project, *relative, inputs.query);
    if (!shaped)
        co_return std::unexpected(shaped.error());
    (*shaped)["source"] = json { { "path", *relative }, { "sha256", fingerprint }, { "version", 1 } };
    // Runs after "source" was added, so those fields count toward the byte budget as well.
    auto payload = budget_payload(std::move(*shaped), inputs.query.operation);
    if (!payload)
        co_return std::unexpected(payload.error());
    // The payload is ready, so the outcomes of shutdown and exit are ignored: a server that closes
    // badly does not turn a good answer into an error. Shutdown has its own time limit.
    auto closing = exchange(input, inputs.output, 3, "shutdown", nullptr, settings, inputs.root_uri, limits.shutdown);
    (void)co_await std::move(closing);
    auto exiting = language_framing::send_message(json { { "jsonrpc", "2.0" }, { "method", "exit" } }, input);
    (void)co_await std::move(exiting);
    co_return std::move(*payload);
}

// True when any suffix of the launch maps to the language; the suffix itself does not matter here.
bool launch_serves(const lt::LaunchSpec& launch, const std::string& language)
{
    for (const auto& [suffix, served] : launch.extensions)
        if (served == language)
            return true;
    return false;
}

}

// One mutable instance for the process: a change made through the reference applies to the queries
// that read it afterwards.
QueryLimits& query_limits()
{
    static QueryLimits limits;
    return limits;
}

// Clears the source's flag, so after a move just one object returns the permit.
QuerySlot::QuerySlot(QuerySlot&& other) noexcept
    : m_held(std::exchange(other.m_held, false))
{
}

QuerySlot::~QuerySlot()
{
    if (m_held)
        release_slot();
}

// Waits up to limit for a permit. An empty result means the wait ran out or was cancelled;
// otherwise the returned object holds the permit until it is destroyed.
asio::awaitable<std::optional<QuerySlot>> QuerySlot::acquire(std::chrono::steady_clock::duration limit)
{
    auto state = slots();
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Slots::Waiter>();
    asio::steady_timer timer(executor);
    // Whether the waiter got a permit is decided under the slots' mutex only: a release takes
    // the waiter out of the queue, the timer and a cancellation give up only on one still
    // queued. So a permit is either this waiter's or still with the slots.
    auto initiation = [state, waiter, limit, &timer](auto handler) {
        auto on = asio::get_associated_executor(handler);
        auto cancellation = asio::get_associated_cancellation_slot(handler);
        auto resume = [on, cancellation, handler = std::move(handler)](bool granted) mutable {
            if (cancellation.is_connected())
                cancellation.clear();
            // Posted to the waiting coroutine's executor instead of called directly, because
            // release_slot and give_up may run on a different one.
            asio::post(on, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
        };
        std::unique_lock lock(state->mutex);
        // A free permit is taken at once, with neither queue nor timer. The count drops under the
        // mutex, so two callers cannot both take the last one.
        if (state->free > 0) {
            --state->free;
            lock.unlock();
            resume(true);
            return;
        }
        waiter->resume = std::move(resume);
        state->queue.push_back(waiter);
        lock.unlock();
        if (cancellation.is_connected())
            cancellation.assign([state, waiter](asio::cancellation_type) { state->give_up(waiter); });
        timer.expires_after(limit);
        // An error here means the timer was cancelled, as happens after a permit arrives; only a
        // real expiry gives up the wait.
        timer.async_wait([state, waiter](boost::system::error_code error) {
            if (!error)
                state->give_up(waiter);
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiation), asio::use_awaitable);
    bool granted = co_await std::move(operation);
    timer.cancel();
    if (!granted)
        co_return std::nullopt;
    // m_held is set only once the permit is certain. Moving the slot into the optional clears the
    // local flag, so its destructor releases nothing.
    QuerySlot slot;
    slot.m_held = true;
    co_return std::optional<QuerySlot>(std::move(slot));
}

// The value for one configuration item. No section, or "rust-analyzer" alone, gives all settings;
// a section outside that prefix or a path that does not exist gives null.
json configuration_item(const json& item, const json& settings)
{
    if (!item.is_object() || !item.contains("section") || !item["section"].is_string() || item["section"].get_ref<const std::string&>().empty())
        return settings;
    const auto& section = item["section"].get_ref<const std::string&>();
    if (section == "rust-analyzer")
        return settings;
    constexpr std::string_view prefix = "rust-analyzer.";
    if (!section.starts_with(prefix))
        return nullptr;
    const json* current = &settings;
    std::string_view rest = std::string_view(section).substr(prefix.size());
    // Walks down one dot-separated name per round. "rust-analyzer.cargo.buildScripts.enable"
    // visits cargo, buildScripts and enable and returns false under the Rust settings.
    for (;;) {
        auto dot = rest.find('.');
        auto name = std::string(rest.substr(0, dot));
        // Needed before the lookup below, which on a const object requires the key to exist. It
        // also stops a path that goes on past a plain value.
        if (!current->is_object() || !current->contains(name))
            return nullptr;
        current = &(*current)[name];
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return *current;
}

// Runs one request against a timer. The || operator cancels the loser and resumes when both are
// done, so the references passed on stay valid throughout. A failure from the server is an
// ordinary finished result and ends the race too.
asio::awaitable<Answer> exchange(std::optional<process::Child::Pipe>& input, language_framing::MessageReader& output, std::uint32_t id,
    std::string method, json params, const json& settings, const std::string& root_uri, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto talking = exchange_messages(input, output, id, std::move(method), std::move(params), settings, root_uri);
    auto outcome = co_await (std::move(talking) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, the right-hand operand.
    if (outcome.index() == 1)
        co_return std::unexpected(std::string("The language query timed out."));
    co_return std::get<0>(std::move(outcome));
}

// Accepts a server only if it counts positions in UTF-16 and offers the operation.
std::expected<void, std::string> validate_capabilities(const json& result, std::string_view capability)
{
    if (!result.is_object() || !result.contains("capabilities") || !result["capabilities"].is_object())
        return std::unexpected(std::string("The language server refused initialization."));
    const auto& capabilities = result["capabilities"];
    // An absent key is accepted, since the protocol's default is UTF-16.
    if (auto encoding = capabilities.find("positionEncoding"); encoding != capabilities.end() && *encoding != "utf-16")
        return std::unexpected(std::string("This language server selected an unsupported position encoding; UTF-16 is required."));
    auto found = capabilities.find(std::string(capability));
    // A provider may be true or an object of options; a missing key, null or false means the
    // operation is not offered.
    if (found == capabilities.end() || found->is_null() || *found == false)
        return std::unexpected(std::string("This installed server does not support the requested operation."));
    return {};
}

// The entry point. Cheap checks come first, so a malformed query neither waits for a permit nor
// starts a process.
asio::awaitable<Answer> run_query(lt::Announcer announce, fs::path project, std::string permission, LanguageToolQuery query)
{
    if (auto checked = validate_filters(query); !checked)
        co_return std::unexpected(checked.error());
    auto scoped = scoped_path(project, query.path);
    if (!scoped)
        co_return std::unexpected(scoped.error());
    // Held by this local until the coroutine ends, which is after the process was terminated, so a
    // permit covers the server's whole life.
    auto slot = co_await QuerySlot::acquire(query_limits().slot_wait);
    if (!slot)
        co_return std::unexpected(std::string("Both language-query slots are busy. Try again shortly."));
    auto file = scoped_file(project, query.path);
    if (!file)
        co_return std::unexpected(file.error());
    // The wait may have been long; a path that now resolves to another project or file is refused
    // rather than followed.
    if (file->project != scoped->project || file->file != scoped->file)
        co_return std::unexpected(std::string("The requested source path changed while waiting for a language-query slot."));
    // The value is not kept. This only rejects a bad position before a server is started;
    // run_session computes it again from its own read.
    if (auto at = position(query, file->text); !at)
        co_return std::unexpected(at.error());

    auto root = lt::root();
    if (!root)
        co_return std::unexpected(root.error());
    auto state = lt::runtime(*root);
    if (!state)
        co_return std::unexpected(state.error());
    auto snapshot = co_await (*state)->copy_settings();
    auto claimed = lt::tool_for_file(file->file.native());
    if (!claimed)
        co_return std::unexpected(
            std::string("No supported language tool matches this file. Check language_tools_status for supported languages."));
    const auto& row = *claimed->first;
    const auto& language = claimed->second;
    std::string id(row.id);
    // Depends on both the tool and the caller's permission mode, and is decided before any launch
    // is looked up.
    if (!lt::server_allowed_in_mode(row.id, permission))
        co_return std::unexpected(fmt::format("{} language queries require Full access because its server may evaluate executable project "
                                              "configuration. Switch this thread to Full access to use it.",
            row.name));
    if (snapshot.disabled(id))
        co_return std::unexpected(fmt::format("The {} language tool is disabled. Enable it in Settings > Tools & MCP > Language tools.", row.name));
    auto all = lt::launches(row, lt::managed_prefix(*root, snapshot, row.id));
    // The first launch that serves the file's language wins, so the order given by launches
    // matters.
    auto chosen = std::find_if(all.begin(), all.end(), [&](const lt::LaunchSpec& launch) { return launch_serves(launch, language); });
    if (chosen == all.end())
        co_return std::unexpected(fmt::format("The {} language server is unavailable. Check language_tools_status and install it in Settings "
                                              "or with install_language_tool when permitted.",
            row.name));
    const auto launch = *chosen;
    if (auto valid = lt::validate_launch_project(launch, file->project); !valid)
        co_return std::unexpected(valid.error());
    // Taken before the start, so record_health can notice an executable replaced while the server
    // was coming up.
    auto identities = lt::tool_identities_inner(row.id, { launch }, true);
    if (!identities)
        co_return std::unexpected(std::string("The language server executable or runtime is unavailable."));
    std::optional<std::string> installation;
    {
        // The snapshot was copied without holding the lock through the checks above. Comparing it
        // with the live settings catches a tool disabled or reinstalled meanwhile.
        auto guard = co_await (*state)->settings_lock.lock();
        const auto& live = (*state)->settings_under_lock();
        if (live.disabled(id) || installation_of(live, id) != installation_of(snapshot, id))
            co_return std::unexpected(
                std::string("The language tool settings changed while its availability was being checked. Retry using the current installation."));
        if (auto valid = lt::validate_launch_project(launch, file->project); !valid)
            co_return std::unexpected(valid.error());
        installation = installation_of(live, id);
    }
    auto root_uri = file_uri(file->project, true);
    if (!root_uri)
        co_return std::unexpected(std::string("Could not encode the project folder URI."));
    auto source_uri = file_uri(file->file, false);
    if (!source_uri)
        co_return std::unexpected(std::string("Could not encode the source file URI."));

    auto server_command = lt::command(launch, file->project);
    auto started = co_await lt::OwnedProcess::spawn(server_command);
    if (!started)
        co_return std::unexpected(started.error());
    auto output = started->child().take_stdout();
    if (!output) {
        // From here on the process exists, so each way out has to await terminate first.
        co_await started->terminate();
        co_return std::unexpected(std::string("The language server output is unavailable."));
    }
    language_framing::MessageReader reader(std::move(*output));
    SessionInputs inputs { language, launch, started->child(), reader, *root_uri,
        HealthContext { *root, id, installation, std::move(*identities), std::move(announce) }, file->project, std::move(query), file->file,
        *source_uri };
    auto executor = co_await asio::this_coro::executor;
    // Limits the session as a whole, on top of the limit each exchange has for itself.
    asio::steady_timer timer(executor, query_limits().session);
    auto conversing = run_session(std::move(inputs));
    auto outcome = co_await (std::move(conversing) || timer.async_wait(asio::use_awaitable));
    // Comes before the outcome is examined, so the server is stopped after an answer, a failure
    // and a timeout alike.
    co_await started->terminate();
    if (outcome.index() == 1)
        co_return std::unexpected(std::string("The language-server session timed out."));
    co_return std::get<0>(std::move(outcome));
}

}
