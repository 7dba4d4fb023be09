/*
 * Answers what the page asks for: command calls, page files and files of the asset scope. A
 * command call goes to the automation probe, the shell's plug-ins or the application's commands,
 * and the reply is put in a shared pointer so that a callback can still finish it after the
 * routing function has returned. Page files are answered at once, while asset files are read on a
 * worker.
 */
#include "app/request_routing.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/automation_probe.hpp"
#include "app/shell.hpp"
#include "base/async_runtime.hpp"
#include "base/json_text.hpp"
#include "base/random_token.hpp"
#include "config/asset_scope.hpp"
#include "config/page_scheme.hpp"
#include "ipc/command_channel.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

std::string json_text(const json& value)
{
    return compact_json(value);
}

namespace {

// Sends one command result as the matching kind of reply. Text that is already JSON is passed
// through without being parsed again. The last branch takes whatever is left as raw bytes, so a
// further alternative in the result type would make std::get throw until it has a branch of its
// own.
void answer(platform::IpcReply& reply, CommandResult result)
{
    if (!result) {
        reply.error(json_text(json(result.error())));
        return;
    }
    if (auto* value = std::get_if<json>(&*result))
        reply.json(json_text(*value));
    else if (auto* text = std::get_if<JsonText>(&*result))
        reply.json(std::move(text->text));
    else
        reply.bytes(std::move(std::get<RawBytes>(*result).bytes));
}

}

void on_command(Shell& shell, platform::IpcRequest request, platform::IpcReply reply)
{
    // This view points into the request's own buffer, so it has to be used before the body is
    // moved out further down.
    std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    // Without test automation the prefix means nothing, and such a name goes on to the ordinary
    // command handler.
    if (shell.automation && request.command.starts_with("__automation_")) {
        auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
        CommandResponder responder([shared_reply](CommandResult result) { answer(*shared_reply, std::move(result)); });
        run_automation_probe(request, responder);
        return;
    }
    if (request.command.starts_with("plugin:")) {
        // An empty body counts as an empty object, so an operation without arguments is not
        // refused as malformed JSON.
        auto arguments = body.empty() ? json::object() : parse_arguments(request.command, body);
        if (!arguments) {
            reply.error(json_text(json(arguments.error())));
            return;
        }
        auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
        shell.plugins->handle(request.command, request.window_label, *arguments,
            [shared_reply](std::expected<json, std::string> result) {
                if (result)
                    shared_reply->json(json_text(*result));
                else
                    shared_reply->error(json_text(json(result.error())));
            });
        return;
    }

    // The request is taken apart here, but the reply stays separate, so a call that cannot be
    // built is still answered with its error.
    auto call = command_call_from_request(std::move(request.command), std::move(request.window_label),
        std::move(request.body), std::move(request.headers));
    if (!call) {
        reply.error(json_text(json(call.error())));
        return;
    }
    // The answer may come from a task on another thread; the reply carries it back to
    // the main thread, where the request is finished.
    auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
    call->responder = CommandResponder([shared_reply](CommandResult result) { answer(*shared_reply, std::move(result)); });
    shell.commands->handle_or_not_found(std::move(*call));
}

platform::SchemeResponse on_page_request(const Shell& shell, std::string_view path)
{
    // Under test automation the benchmark reads when the page's first script was asked for.
    static bool first_script_seen = false;
    // The exchange is reached only when both earlier tests pass. The first matching request gets
    // the old value false and prints; later ones get true, so the line appears once in a process.
    if (shell.automation && path == "/bootstrap.js" && !std::exchange(first_script_seen, true)) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        std::fprintf(stderr, "tavrin.automation first-script unix_ms=%lld\n", static_cast<long long>(now.count()));
    }
    // Made anew for each request; the page's answer brings back the policy text that is sent as
    // the header below.
    auto nonce = random_hex_token();
    auto page = answer_page_request(shell.context, path, nonce ? *nonce : std::string {});
    if (!page) {
        std::string text = page.error();
        return { 404, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()), {} };
    }
    platform::SchemeResponse response { 200, page->content_type, std::move(page->body), {} };
    if (!page->content_security_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", page->content_security_policy);
    return response;
}

platform::SchemeResponse asset_response(std::string_view path)
{
    auto served = serve_asset(asset_scope(), path);
    if (!served) {
        const auto& refusal = served.error();
        // Every refusal kind not named below is answered with 403, so a new kind needs its own
        // line if it should have another status.
        int status = 403;
        if (refusal.kind == AssetRefusal::Kind::NotFound)
            status = 404;
        else if (refusal.kind == AssetRefusal::Kind::TooLarge)
            status = 413;
        return { status, "text/plain", std::vector<std::uint8_t>(refusal.message.begin(), refusal.message.end()), {} };
    }
    return { 200, std::move(served->content_type), std::move(served->bytes), {} };
}

// The posted task owns both the path and the reply, because this function returns before the file
// has been read.
void on_asset_request(std::string path, platform::SchemeReply reply)
{
    // A file of up to 50 MB is read on the blocking pool, never on the main thread.
    boost::asio::post(AsyncRuntime::shared().blocking_pool(),
        [path = std::move(path), reply = std::move(reply)]() mutable { reply.send(asset_response(path)); });
}

}
