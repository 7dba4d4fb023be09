/*
 * Starts a Claude process's conversation by sending an initialize request, judging the account it
 * reports, and only then writing the user's message. Three coroutines share one state object on
 * one strand: the writer sends and waits for a verdict, the reader collects output lines and finds
 * the answer among them, and the third watches the deadline. The first outcome recorded is kept.
 * Lines read meanwhile are returned with the outcome, in order, for whoever reads the output next.
 * The outcome also tells whether the message may have reached the process, which decides what the
 * failure text can promise.
 */
#include "runtimes/claude/claude_initialize.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using Case = ClaudeStartRefusal::Case;
using Kind = ClaudeInitializeVerdict::Kind;

namespace {

ClaudeInitializeVerdict accepted()
{
    return { Kind::Accepted, {} };
}

ClaudeInitializeVerdict refused(Case reason, bool api_key_billing = false)
{
    return { Kind::Refused, ClaudeStartRefusal { reason, api_key_billing } };
}

// An empty text counts as blank too.
bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}

// Any text besides those two counts as foreign, an empty one included.
bool is_foreign_token_source(std::string_view token_source)
{
    return token_source != "none" && token_source != CLAUDE_SUBSCRIPTION_TOKEN_SOURCE;
}

json claude_initialize_request(const std::string& request_id)
{
    // nlohmann's objects keep their keys in ascending order, as written.
    return json { { "request", { { "subtype", "initialize" } } }, { "request_id", request_id }, { "type", "control_request" } };
}

// Compares the reported account with the billing the turn was set up for. Missing or malformed
// data is refused as unreported, and acceptance needs positive evidence: the API key's source in
// one mode, a sign of a subscription in the other.
ClaudeInitializeVerdict claude_account_verdict(bool api_key_billing, const json* payload)
{
    if (payload == nullptr || !payload->is_object())
        return refused(Case::CredentialUnreported);
    auto account_member = payload->find("account");
    if (account_member == payload->end() || !account_member->is_object())
        return refused(Case::CredentialUnreported);
    const json& account = *account_member;

    // Each member is optional, but when present it must be a text.
    std::optional<std::string> members[4];
    const char* names[4] = { "apiProvider", "apiKeySource", "subscriptionType", "tokenSource" };
    for (int i = 0; i < 4; ++i) {
        auto found = account.find(names[i]);
        if (found == account.end())
            continue;
        if (!found->is_string())
            return refused(Case::CredentialUnreported);
        members[i] = found->get<std::string>();
        // Checked inside the loop, before the later members are looked at: another provider with a
        // malformed `tokenSource` is refused as a foreign provider, not as unreported.
        if (i == 0 && *members[0] != "firstParty")
            return refused(Case::ForeignProvider);
    }
    const auto& key_source = members[1];
    const auto& subscription_type = members[2];
    const auto& token_source = members[3];
    // Either sign is enough: a subscription type that is not blank, or the subscription's own
    // token source. An absent token source compares unequal to it.
    bool subscription_shown = subscription_type && !blank(*subscription_type)
        ? true
        : token_source == CLAUDE_SUBSCRIPTION_TOKEN_SOURCE;

    if (api_key_billing) {
        auto mismatch = refused(Case::CredentialMismatch, true);
        if (key_source == "ANTHROPIC_API_KEY")
            return accepted();
        // With no key in use, the refusal depends on what else is shown: no subscription and no
        // token means a missing credential, while a subscription or another token means that the
        // wrong one is in use.
        if (key_source == "none")
            return !subscription_shown && (!token_source || token_source == "none") ? refused(Case::CredentialMissing, true) : mismatch;
        if (key_source)
            return mismatch;
        if (subscription_shown)
            return mismatch;
        // Here neither a key source nor a subscription is reported. With no token source either,
        // nothing is known; "none" says that there is no credential, and any other value names a
        // wrong one.
        if (!token_source)
            return refused(Case::CredentialUnreported);
        return token_source == "none" ? refused(Case::CredentialMissing, true) : mismatch;
    }
    // In subscription mode a reported key or foreign token refuses the start even when a
    // subscription is shown as well. For example, type "max" with key source "ANTHROPIC_API_KEY"
    // is a mismatch.
    if (key_source && key_source != "none")
        return refused(Case::CredentialMismatch);
    if (token_source && is_foreign_token_source(*token_source))
        return refused(Case::CredentialMismatch);
    if (subscription_shown)
        return accepted();
    if (token_source == "none")
        return refused(Case::CredentialMissing);
    return refused(Case::CredentialUnreported);
}

ClaudeInitializeVerdict claude_initialize_answer(const json& line, std::string_view request_id, bool api_key_billing)
{
    if (!line.is_object() || line.value("type", json()) != "control_response")
        return {};
    auto response = line.find("response");
    if (response == line.end() || !response->is_object())
        return {};
    auto id = response->find("request_id");
    // Other control responses can share the output, so only this request's id makes a line the
    // answer. From here on the result is final, and a subtype other than "success" is a refusal.
    if (id == response->end() || !id->is_string() || id->get_ref<const std::string&>() != request_id)
        return {};
    if (response->value("subtype", json()) != "success")
        return refused(Case::InitializeRejected);
    auto payload = response->find("response");
    return claude_account_verdict(api_key_billing, payload == response->end() ? nullptr : &*payload);
}

ClaudeExchangeCleanupText claude_exchange_failure_text(
    const ClaudeExchangeOutcome& outcome, std::string_view error_output, const std::expected<void, std::string>& cutoff)
{
    std::string sentence = outcome.refusal ? outcome.refusal->message(error_output) + " Your message was not sent." : outcome.sentence;
    // Without a confirmed cutoff the process might still act on what it was sent, so the second
    // member is false whatever the failure was.
    if (!cutoff)
        return { fmt::format("{} Claude startup cleanup could not confirm cutoff: {}", sentence, cutoff.error()), false };
    // Only a confirmed exit proves that nothing written later can reach Claude Zedi.
    bool not_dispatched = outcome.failure == ClaudeExchangeFailure::Refusal || outcome.failure == ClaudeExchangeFailure::NotDispatched;
    return { std::move(sentence), not_dispatched };
}

namespace {

// Shared by the three branches of one exchange; they all run on one strand.
struct Exchange {
    std::shared_ptr<ClaudeTurn> turn;
    // Held by reference: the caller must keep the reader alive until the exchange has ended.
    RuntimeLineReader& reader;
    ClaudeExchangeInput input;
    // Used as a wake-up call, not as a clock: the writer waits on it without an expiry and
    // `deliver` cancels that wait.
    asio::steady_timer verdict_signal;
    std::optional<ClaudeInitializeVerdict> verdict;
    std::optional<ClaudeExchangeOutcome> outcome;
    std::vector<ClaudePreRead> pre_read;
    std::size_t bytes = 0;

    void deliver(ClaudeInitializeVerdict found)
    {
        // Set before the wait is cancelled, so the writer finds the verdict when it wakes.
        verdict = std::move(found);
        verdict_signal.cancel();
    }

    void finish(ClaudeExchangeOutcome result)
    {
        // The first result stays. A branch that still finishes while it is being cancelled cannot
        // replace the outcome that ended the exchange.
        if (!outcome)
            outcome = std::move(result);
    }
};

ClaudeExchangeOutcome refusal(ClaudeStartRefusal refused)
{
    ClaudeExchangeOutcome outcome;
    outcome.failure = ClaudeExchangeFailure::Refusal;
    outcome.refusal = refused;
    return outcome;
}

ClaudeExchangeOutcome failure(ClaudeExchangeFailure kind, std::string sentence)
{
    ClaudeExchangeOutcome outcome;
    outcome.failure = kind;
    outcome.sentence = std::move(sentence);
    return outcome;
}

asio::awaitable<void> write_side(Exchange& exchange)
{
    auto request = claude_initialize_request(exchange.input.request_id);
    auto written = co_await exchange.turn->write_input(request);
    if (!written) {
        // Nothing but the initialize request was attempted so far, so this counts as a refusal and
        // the user's message as unsent.
        exchange.finish(refusal({ Case::StoppedEarly, exchange.input.api_key_billing }));
        co_return;
    }
    // The verdict is tested before each wait because it may have arrived while the request was
    // still being written; that cancellation found no wait to end and would otherwise be missed.
    while (!exchange.verdict) {
        exchange.verdict_signal.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code woken;
        co_await exchange.verdict_signal.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (exchange.verdict->kind != Kind::Accepted) {
        exchange.finish(refusal(exchange.verdict->refusal));
        co_return;
    }
    // An optional last check, made after the account is accepted and directly before the message
    // is written. A sentence from it stops the turn with the message certainly unsent.
    if (exchange.input.admits) {
        auto check = exchange.input.admits();
        auto refused = co_await std::move(check);
        if (refused) {
            exchange.finish(failure(ClaudeExchangeFailure::NotDispatched, std::move(*refused)));
            co_return;
        }
    }
    auto delivered = co_await exchange.turn->write_input(exchange.input.user_message);
    if (!delivered) {
        // A failed write may have passed on part or all of the message, so it can no longer be
        // called undelivered.
        exchange.finish(failure(ClaudeExchangeFailure::PossiblyDelivered, delivered.error()));
        co_return;
    }
    // Pairs with the acquire load in `claude_thread_context_usage`, which asks for no summary
    // until this is set.
    exchange.turn->prompt_delivered.store(true, std::memory_order_release);
    exchange.finish({});
}

asio::awaitable<void> read_side(Exchange& exchange)
{
    for (;;) {
        auto line = co_await exchange.reader.next_line(std::nullopt);
        if (line.kind == RuntimeLine::Kind::TimedOut)
            co_return; // the exchange is over: this wait was cancelled and took nothing
        if (line.kind != RuntimeLine::Kind::Line) {
            // The output ended before an answer came, so the waiting writer is woken with a
            // refusal. A verdict already given stands.
            if (!exchange.verdict)
                exchange.deliver({ Kind::Refused, { Case::StoppedEarly, exchange.input.api_key_billing } });
            // The end marker is kept as well, so that whoever takes over these lines also learns
            // that the output has ended.
            exchange.pre_read.push_back(std::move(line));
            break;
        }
        // The sum stops at the largest value instead of wrapping around to a small one, which
        // would let reading go on past the limit.
        exchange.bytes = line.text.size() > std::numeric_limits<std::size_t>::max() - exchange.bytes
            ? std::numeric_limits<std::size_t>::max()
            : exchange.bytes + line.text.size();
        if (!exchange.verdict) {
            auto parsed = parse_bounded_json(line.text);
            if (parsed) {
                auto found = claude_initialize_answer(*parsed, exchange.input.request_id, exchange.input.api_key_billing);
                if (found.kind != Kind::NotTheAnswer)
                    exchange.deliver(found);
            }
        }
        // The answer line itself is kept too. The line that reaches the limit is still stored, and
        // reading stops after it.
        exchange.pre_read.push_back(std::move(line));
        if (exchange.bytes >= claude_read_ahead_limit)
            break;
    }
    // Reading stopped; the rest stays unread for the output reader. Wait to be cancelled.
    auto executor = co_await asio::this_coro::executor;
    // Returning here would complete the group in `exchange_on_strand` and cancel the writer in the
    // middle of its work, so this branch sleeps until it is cancelled itself.
    asio::steady_timer idle(executor, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> deadline_side(Exchange& exchange)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, exchange.input.deadline);
    boost::system::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled)
        co_return;
    // Without a verdict the user's message has not been started, so this is a plain refusal. After
    // one, the writer may be anywhere up to the end of that write, so delivery has to be assumed
    // possible.
    if (!exchange.verdict)
        exchange.finish(refusal({ Case::TimedOut, exchange.input.api_key_billing }));
    else
        exchange.finish(failure(ClaudeExchangeFailure::PossiblyDelivered, "Claude Zedi did not accept its input in time."));
}

asio::awaitable<ClaudeExchangeOutcome> exchange_on_strand(
    std::shared_ptr<ClaudeTurn> turn, RuntimeLineReader& reader, ClaudeExchangeInput input)
{
    // NOTE: nothing is awaited inside the initializer: g++ 12 mangles such full-expressions.
    auto executor = co_await asio::this_coro::executor;
    // Lives in this frame while the branches refer to it. The combined wait resumes only after the
    // cancelled branches have finished too, so none of them is left using it.
    Exchange exchange { std::move(turn), reader, std::move(input), asio::steady_timer(executor), {}, {}, {}, 0 };
    // The writer or the deadline ends the exchange; the reader only stops when cancelled.
    co_await (write_side(exchange) || deadline_side(exchange) || read_side(exchange));
    // The fallback covers a group that ended without any branch recording an outcome.
    auto outcome = exchange.outcome.value_or(refusal({ Case::StoppedEarly, exchange.input.api_key_billing }));
    outcome.pre_read = std::move(exchange.pre_read);
    co_return outcome;
}

}

asio::awaitable<ClaudeExchangeOutcome> run_claude_initialize_exchange(
    std::shared_ptr<ClaudeTurn> turn, RuntimeLineReader& reader, ClaudeExchangeInput input)
{
    // One strand, so the three branches never run at once on the multi-threaded runtime.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The exchange runs on the strand, while the caller resumes on its own executor once the
    // result is there.
    auto operation = asio::co_spawn(strand, exchange_on_strand(std::move(turn), reader, std::move(input)), asio::use_awaitable);
    auto outcome = co_await std::move(operation);
    co_return outcome;
}

}
