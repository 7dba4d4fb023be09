// The top bar's quota chip: what is left of the active provider's plan window (or used, as
// the settings choose), OpenRouter's credits, or what the account needs first. A chip that
// needs a connection leads to the account settings; with several windows a click shows the next.
import { useEffect, useState, useSyncExternalStore } from "react";
import { auditAppend, call } from "../../bridge";
import { providerAccounts } from "../../features/providers/instances";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { pageQuota, selectedHeaderWindow, selectHeaderWindow, type QuotaSource } from "../../features/usage/pageQuota";
import { parseClaudeUsage, parseOpenRouterCredits, quotaChip, readOpenAiAnswer, resetText, selectedWindow, type ChipAccount } from "../../features/usage/quota";
import { runtimeInstances } from "../../features/providers/instances";
import { useConversationActions } from "./actions";

const errorOf = (error: unknown) => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));
const versionOf = (text: string | null) => /\d+\.\d+\.\d+/.exec(text ?? "")?.[0] ?? null;

/** The Claude probe's reading; a changed account scope does not count, other failures carry their code. */
async function readClaude(accountKey: string, runtimePath: string | null) {
  try {
    return parseClaudeUsage(await call("claude_usage", { accountKey, runtimePath }), Date.now());
  } catch (error) {
    const message = errorOf(error);
    const code = /^CLAUDE_USAGE_[A-Z_]+$/.test(message) ? message : null;
    if (code === "CLAUDE_USAGE_SCOPE_CHANGED") return null;
    throw Object.assign(new Error(message), { code });
  }
}

/** The ChatGPT account's windows from the app server; an answer of another runtime instance does not count. */
async function readOpenAi() {
  const instances = runtimeInstances();
  return readOpenAiAnswer(await call("codex_rpc", { method: "account/rateLimits/read", params: null }), instances.current(), (instance) => instances.isRetired(instance));
}

export function QuotaChip({ provider }: { provider: string }) {
  const { connections, openai } = providerAccounts();
  const connection = useSyncExternalStore((listener) => connections.subscribe(listener), () => connections.getState());
  const openAiState = useSyncExternalStore((listener) => openai.subscribe(listener), () => openai.getState());
  const board = pageQuota();
  useSyncExternalStore((listener) => board.subscribe(listener), board.version);
  const display = useSyncExternalStore(subscribeAppSettings, () => getAppSettings().usageDisplay);
  const actions = useConversationActions();
  const [, redraw] = useState(0);
  const kind = provider.toLowerCase();
  const claude = connection.claude;
  const account: ChipAccount = kind === "claude"
    ? { provider: "claude", billing: claude?.billing ?? null, installed: claude?.available === true, signedIn: claude?.loggedIn === true, plan: claude?.subscriptionType ?? null }
    : kind === "openrouter" ? { provider: "openrouter", keySaved: connection.savedKeys.openrouter }
    : kind === "openai" ? { provider: "openai", account: openAiState.account?.type ?? null, runtime: openAiState.runtime?.available === true } : { provider: "other" };
  const claudeKey = connection.accountKeys.claude;
  const pollClaude = account.provider === "claude" && account.billing === "subscription" && account.signedIn && claudeKey !== "";
  const pollOpenRouter = account.provider === "openrouter" && account.keySaved;
  const openAiKey = openAiState.accountKey;
  const pollOpenAi = account.provider === "openai" && account.account === "chatgpt" && openAiKey !== "";

  useEffect(() => {
    let source: QuotaSource | null = null;
    const audit = (name: string, version: string | null) => (outcome: string, code: string | null) =>
      void auditAppend("usage.read", { provider: name, outcome, code, providerVersion: version }).catch(() => undefined);
    if (pollClaude) {
      const path = claude?.path ?? null;
      source = { provider: "claude", accountKey: claudeKey, read: () => readClaude(claudeKey, path), onResult: audit("claude", versionOf(claude?.version ?? null)) };
    } else if (pollOpenAi) {
      source = { provider: "openai", accountKey: openAiKey, read: readOpenAi, onResult: audit("openai", null) };
    } else if (pollOpenRouter) {
      source = { provider: "openrouter", accountKey: "saved-key", read: async () => parseOpenRouterCredits(await call("openrouter_credits", {})), onResult: audit("openrouter", null) };
    }
    if (source) board.activate(source);
    else board.deactivate();
  }, [board, pollClaude, pollOpenRouter, pollOpenAi, claudeKey, openAiKey, claude?.path, claude?.version]);

  useEffect(() => {
    const nudge = () => {
      if (document.visibilityState !== "hidden") board.nudge();
    };
    window.addEventListener("focus", nudge);
    document.addEventListener("visibilitychange", nudge);
    return () => {
      window.removeEventListener("focus", nudge);
      document.removeEventListener("visibilitychange", nudge);
    };
  }, [board]);

  const poller = board.active();
  const expected = pollClaude ? `claude:${claudeKey}` : pollOpenAi ? `openai:${openAiKey}` : pollOpenRouter ? "openrouter:saved-key" : null;
  const state = poller && poller.key === expected ? poller.state() : null;
  const windowProvider = account.provider === "claude" || account.provider === "openai" ? account.provider : null;
  const selected = windowProvider ? selectedHeaderWindow(windowProvider) : undefined;
  const chip = quotaChip(account, state, display, selected);
  if (!chip) return null;
  const windows = state?.reading?.limits.windows ?? [];
  const shown = windowProvider ? selectedWindow(windows, selected) : null;
  const reset = shown ? resetText(shown, Date.now()) : null;
  const title = [chip.title, state?.status && state.status !== "Updated" ? state.status : null].filter(Boolean).join(" · ");

  function choose() {
    if (chip!.needsConnection) {
      actions.openAccounts?.();
      return;
    }
    if (shown && windows.length > 1) {
      selectHeaderWindow(windowProvider!, windows[(windows.indexOf(shown) + 1) % windows.length].label);
      redraw((count) => count + 1);
    } else void poller?.refresh(true);
  }

  return (
    <button type="button" className="quota-chip" data-provider={kind} title={title} onClick={choose}>
      <span className="quota-chip-text">{chip.text}</span>
      {reset ? <span className="quota-chip-reset">{reset}</span> : null}
    </button>
  );
}
