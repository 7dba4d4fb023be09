/*
 * Answers commands whose names start with the automation prefix, so that a test can drive the
 * command transport directly. A name without the prefix is left untouched for the caller; any
 * other call is claimed, passes the release-QA gate first when a profile is active, and is then
 * matched by name. The body is parsed once up front and the branches read their settings from that
 * value. Most branches answer before returning, but the event branch hands the responder to a
 * thread that answers later.
 */
#include "app/automation_probe.hpp"

#include <cstdint>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/request_routing.hpp"
#include "base/bounded_json.hpp"
#include "ipc/command_channel.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/event_hub.hpp"
#include "release_qa/command_gate.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

// False is returned before the request or the responder has been changed, so the caller can still
// carry out the command itself. After true the caller must not answer: the responder has been used
// or moved away.
bool run_automation_probe(platform::IpcRequest& request, CommandResponder& responder)
{
    // The moves further down take only the body and headers out of the request, so the command
    // this name refers to stays intact to the last branch.
    std::string_view name = request.command;
    if (!name.starts_with("__automation_"))
        return false;
    // The probe's names are on no allow-list, so the gate refuses them as it refuses any
    // other command the profile does not let through.
    if (release_qa::is_active()) {
        if (auto refused = release_qa_gate_answer(name)) {
            responder.respond(std::move(*refused));
            return true;
        }
    }
    // A view over the request's bytes, not a copy, so parsing has to come before the raw echo
    // moves the body away. A body that is not JSON becomes a discarded value rather than a
    // refusal, because the raw echo accepts arbitrary bytes.
    std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    auto parsed = parse_bounded_json(body);
    json arguments = parsed ? std::move(*parsed) : json(json::value_t::discarded);
    if (name == "__automation_echo_raw") {
        RawBody raw { std::move(request.body), std::move(request.headers) };
        json headers = json::object();
        // A header that was not sent is reported as null, which keeps it distinct from one sent
        // with an empty value.
        for (std::string_view header : { "Tavrin-Transcription-Id", "Tavrin-Audio-Sequence", "Tavrin-Audio-Commit" })
            headers[std::string(header)] = raw.header(header) ? json(std::string(*raw.header(header))) : json(nullptr);
        // Bytes 1, 2 and 3 give length 3 and sum 6. The sum shows changed bytes but not a changed
        // order.
        std::uint64_t sum = 0;
        for (auto byte : raw.bytes)
            sum += byte;
        responder.respond(json { { "length", raw.bytes.size() }, { "sum", sum }, { "headers", headers } });
    } else if (name == "__automation_bytes") {
        std::vector<std::uint8_t> bytes(arguments.value("length", 0u));
        // The pattern repeats every 251 bytes, not every 256: index 250 holds 250, index 251 holds
        // 0 and index 256 holds 5. Neighbouring blocks of 256 bytes therefore differ, and a
        // shifted or repeated block shows.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        responder.respond(RawBytes { std::move(bytes) });
    } else if (name == "__automation_error") {
        responder.respond(std::unexpected(arguments.value("message", std::string("failed"))));
    } else if (name == "__automation_emit") {
        // From another thread, as provider readers emit.
        std::string event = arguments.value("event", std::string("automation"));
        unsigned count = arguments.value("count", 0u);
        std::size_t size = arguments.value("size", 0u);
        // The closure owns copies of the settings and the responder itself, since the thread can
        // outlive this call and its request. It is mutable so that the captured responder can be
        // used to answer.
        auto task = [event, count, size, responder = std::move(responder)]() mutable {
            std::string filler(size, 'x');
            for (unsigned i = 0; i < count; ++i)
                emit_event(event, json { { "index", i }, { "filler", filler } });
            // Sent after the last event: a count of 3 emits indexes 0, 1 and 2 and then answers 3.
            responder.respond(json(count));
        };
        std::thread(std::move(task)).detach();
    } else if (name == "__automation_channel") {
        auto channel = Channel::from_argument(arguments.value("channel", json(nullptr)), request.window_label);
        if (!channel) {
            responder.respond(std::unexpected("no channel"));
            return true;
        }
        // Messages go out in the order the test lists, each carrying its listed index. With
        // [2,0,1] index 2 is delivered first, so the receiving side has to restore the order.
        for (const auto& index : arguments.value("order", json::array())) {
            json data { { "index", index }, { "message", index } };
            event_hub()->deliver(request.window_label,
                json_text(json { { "kind", "callback" }, { "id", channel->id() }, { "data", data } }));
        }
        responder.respond(json(nullptr));
    } else if (name == "__automation_mark") {
        // A start-up mark of the page, as the wall-clock time it was taken, for the benchmark.
        bool known = arguments.is_object() && arguments.value("name", std::string()) == "composer-ready";
        // The object check has to come before the name lookup, because value() throws on JSON that
        // is not an object, a discarded parse included.
        if (!known || !arguments.contains("at") || !arguments["at"].is_number()) {
            responder.respond(std::unexpected("unknown mark"));
            return true;
        }
        // The cast drops the fraction, so 1500.75 is printed as 1500.
        std::fprintf(stderr, "tavrin.automation mark=composer-ready unix_ms=%lld\n", static_cast<long long>(arguments["at"].get<double>()));
        responder.respond(json(nullptr));
    } else if (name == "__automation_process_id") {
        // Lets the test end the application it drove, whatever the driver does.
        responder.respond(json(static_cast<long long>(::getpid())));
    } else if (name == "__automation_spell_checking") {
        // What the calling window's web context was given, as the engine reports it.
        auto state = platform::window_spell_checking(request.window_label);
        if (!state) {
            responder.respond(std::unexpected("no such window"));
            return true;
        }
        responder.respond(json { { "enabled", state->enabled }, { "languages", state->languages } });
    } else if (name == "__automation_close_request") {
        // As the window's close button would.
        std::string label = request.window_label;
        // The label is copied into the closure, which may run after the request is gone. The
        // result of the close request is not passed on; the answer is null either way.
        platform::run_on_main_thread([label] { platform::request_close(label); });
        responder.respond(json(nullptr));
    } else {
        // An unknown name with the prefix is still claimed and gets the not-found message.
        responder.respond(std::unexpected(command_not_found_message(name)));
    }
    return true;
}

}
