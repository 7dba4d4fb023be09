// The Usage tab: the conversation's API-equivalent cost with what the estimate covers, its
// cumulative tokens and its current context.
import { useEffect, useState, useSyncExternalStore } from "react";
import { call } from "../../bridge";
import { chatModels } from "../../features/chat/instances";
import type { ConversationStore } from "../../features/chat/conversationStore";
import { getAppSettings } from "../../features/settings/store";
import type { AppSettings } from "../../features/settings/model";
import { skillsStore } from "../../features/skills/store";
import { CONTEXT_FAILED, readContextAnswer, usedPercent, type ClaudeContextView } from "../../features/usage/claudeContext";
import { requestDetails } from "../../features/usage/requestDetails";
import { codexDeveloperInstructions } from "../../features/turns/instructionLayers";
import type { UsageLedgerModel } from "../../features/usage/ledger";
import { pageUsageLedger } from "../../features/usage/pageLedger";
import { pagePriceSources, type PriceBook } from "../../features/usage/priceSources";
import type { UsageRecord } from "../../features/usage/records";
import type { TurnContextReceipt } from "../../features/turns/instructionLayers";
import { TurnContextReceipts } from "../../features/turns/turnContextReceipts";
import { threadUsageSummary } from "../../features/usage/threadUsage";
import { registerDockTab, type TabContext } from "./registry";

const COMPACTING = new Set(["openai", "openrouter", "lmstudio"]);
const PROVIDER_NAMES: Record<string, string> = { claude: "Claude", cursor: "Cursor" };
const count = (value: number) => value.toLocaleString("en-US");

export interface UsageTabSources {
  ledger: UsageLedgerModel;
  conversations: ConversationStore;
  prices: PriceBook;
  receipts: TurnContextReceipts;
  settings?: () => AppSettings;
  /** The project's own instructions for the folder. */
  projectPrompt?: (projectPath: string) => { prompt?: string; mode?: "replace" | "append" } | null;
  skills?: () => { enabled: number; folder: string | null };
  /** Compacts the thread's context; the answer is the status to show. */
  compact?: (threadId: string) => Promise<{ ok: boolean; text: string }>;
  /** Claude Zedi's context summary of a thread's turn. */
  claudeContext?: (threadId: string, turnId: string) => Promise<unknown>;
}

function pageProjectPrompt(projectPath: string) {
  const project = chatModels().threads.getState().projects.find((candidate) => candidate.path === projectPath);
  const overrides = project?.overrides as { systemPrompt?: unknown; systemPromptMode?: unknown } | undefined;
  if (!overrides || typeof overrides.systemPrompt !== "string") return null;
  return { prompt: overrides.systemPrompt, mode: overrides.systemPromptMode === "append" ? "append" as const : "replace" as const };
}

const pageSources = (): UsageTabSources => ({
  ledger: pageUsageLedger(),
  conversations: chatModels().conversations,
  prices: pagePriceSources(),
  receipts: new TurnContextReceipts(),
  settings: getAppSettings,
  projectPrompt: pageProjectPrompt,
  skills: () => {
    const state = skillsStore.getState();
    return { enabled: state.skills.filter((skill) => skill.enabled).length, folder: state.folder };
  },
  compact: async (threadId) => {
    const { threads, conversations } = chatModels();
    const outcome = await threads.compactThread(threadId);
    if (outcome.ok) conversations.setTaskStatus(threadId, "running");
    return outcome;
  },
  claudeContext: (threadId, turnId) => call("claude_thread_context_usage", { threadId, turnId }),
});

const CONTEXT_DELAY_MS = 250;

/** Claude Zedi's summary of the thread's latest turn, asked for once the inputs have settled. */
function useClaudeContext(ask: UsageTabSources["claudeContext"], threadId: string | null, turnId: string | null): ClaudeContextView | null {
  const [view, setView] = useState<ClaudeContextView | null>(null);
  useEffect(() => {
    setView(null);
    if (!ask || !threadId || !turnId) return;
    let live = true;
    const timer = setTimeout(() => {
      ask(threadId, turnId).then(
        (answer) => live && setView(readContextAnswer(answer, threadId, turnId)),
        () => live && setView({ kind: "message", text: CONTEXT_FAILED }),
      );
    }, CONTEXT_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [ask, threadId, turnId]);
  return view;
}

function ClaudeContextCard({ view }: { view: ClaudeContextView | null }) {
  if (!view) return null;
  if (view.kind === "message") return <p className="git-note" data-claude-context>{view.text}</p>;
  const { report } = view;
  const percent = usedPercent(report);
  return (
    <div className="usage-claude-context" data-claude-context={view.status}>
      <p className="checkpoint-meta">Claude context · {view.status}{report.model ? ` · ${report.model}` : ""}</p>
      <dl className="usage-figures">
        <TokenRow label="Used" value={report.totalTokens} reported />
        {report.maxTokens !== null ? <TokenRow label="Window" value={report.maxTokens} reported /> : null}
        {report.categories.map((category) => (
          <div className="usage-row" key={category.id} data-context-kind={category.kind}>
            <dt>{category.name}</dt>
            <dd>{count(category.tokens)}</dd>
          </div>
        ))}
        {report.messages.map((part) => (
          <div className="usage-row" key={part.label}>
            <dt>{part.label}</dt>
            <dd>{count(part.tokens)}</dd>
          </div>
        ))}
      </dl>
      {percent !== null ? <p className="usage-percent">{percent}% used</p> : null}
      {percent !== null && percent >= 85 ? <p className="git-blocked">This context reading is nearly full. This provider manages its own context compaction.</p> : null}
    </div>
  );
}

const NO_RECEIPT = "Instructions appear after a turn sent from this device is confirmed by its provider.";
const RECORDING_OFF = "Instruction recording is off. Enable Record last-turn instructions in Settings → Usage to keep local records of future confirmed turns.";

/** The last confirmed turn's instructions as this device recorded them. */
function ReceiptCard({ receipt, recording }: { receipt: TurnContextReceipt | null; recording: boolean }) {
  if (!receipt) return <p className="git-note">{recording ? NO_RECEIPT : RECORDING_OFF}</p>;
  const length = count(receipt.totalInstructionChars);
  return (
    <div className="usage-receipt">
      <p className="checkpoint-meta">{new Date(receipt.at).toLocaleString()}</p>
      <p className="checkpoint-meta">{[receipt.provider, receipt.model, receipt.effort].filter(Boolean).join(" · ")}</p>
      <dl className="usage-figures">
        {receipt.layers.map((layer) => (
          <div className="usage-row" key={layer.label}>
            <dt>{layer.label}</dt>
            <dd>{layer.chars > 0 ? `${count(layer.chars)} chars` : "none"}</dd>
          </div>
        ))}
        <div className="usage-row"><dt>Skills referenced</dt><dd>{receipt.skills.length > 0 ? receipt.skills.join(", ") : "none"}</dd></div>
        <div className="usage-row"><dt>Attachments</dt><dd>{count(receipt.attachments)}</dd></div>
      </dl>
      <details>
        <summary>Show instruction context ({length} characters{receipt.truncated ? "; first 32,000 kept" : ""})</summary>
        <pre className="usage-instructions">{receipt.instructions}</pre>
      </details>
    </div>
  );
}

function TokenRow({ label, value, reported }: { label: string; value: number; reported: boolean }) {
  return (
    <div className="usage-row">
      <dt>{label}</dt>
      <dd data-usage-figure={label}>{count(value)}{reported ? "" : " reported · partial"}</dd>
    </div>
  );
}

function ContextCard({ usage, provider }: { usage: UsageRecord; provider: string | null }) {
  if (!usage.contextSnapshotReported) return <p className="git-note">No context reading yet.</p>;
  const percent = usage.contextWindow ? Math.min(100, Math.round((usage.contextTokens / usage.contextWindow) * 100)) : null;
  return (
    <>
      <dl className="usage-figures" aria-label="Current context">
        <TokenRow label="Context" value={usage.contextTokens} reported />
        <TokenRow label="Input" value={usage.contextInputTokens} reported />
        <TokenRow label="Output" value={usage.contextOutputTokens} reported />
        <TokenRow label="Cached" value={usage.contextCachedInputTokens} reported />
        <TokenRow label="Reasoning" value={usage.contextReasoningOutputTokens} reported />
        {usage.contextWindow ? <TokenRow label="Window" value={usage.contextWindow} reported /> : null}
      </dl>
      {percent !== null ? <p className="usage-percent">{percent}% used</p> : null}
      {percent !== null && percent >= 85 ? (
        <p className="git-blocked">
          This context reading is nearly full. {provider && COMPACTING.has(provider) ? "Compact older turns to make room." : "This provider manages its own context compaction."}
        </p>
      ) : null}
    </>
  );
}

export function UsageTab({ context, sources: given }: { context: Pick<TabContext, "threadId"> & Partial<Pick<TabContext, "projectPath" | "permission">>; sources?: UsageTabSources }) {
  const [sources] = useState(() => given ?? pageSources());
  const { ledger, conversations, prices, receipts } = sources;
  useSyncExternalStore((listener) => ledger.subscribe(listener), ledger.version);
  useSyncExternalStore(conversations.subscribe, conversations.getState);
  const [refreshing, setRefreshing] = useState(false);
  const [compacting, setCompacting] = useState<{ threadId: string; busy: boolean; text: string | null } | null>(null);
  const { threadId } = context;
  const provider = threadId ? ledger.entry(threadId)?.provider ?? null : null;
  const task = threadId ? conversations.task(threadId) : undefined;
  const lastTurn = task ? task.activeTurnId ?? [...task.messages].reverse().find((message) => message.turnId)?.turnId ?? null : null;
  const claudeContext = useClaudeContext(provider === "claude" ? sources.claudeContext : undefined, threadId, provider === "claude" ? lastTurn : null);
  if (!threadId) {
    return (
      <div className="usage-tab git-empty">
        <strong>Choose a conversation</strong>
        <p>Its API-equivalent cost and current context will appear here.</p>
      </div>
    );
  }
  const summary = threadUsageSummary(
    threadId,
    (id) => ledger.entry(id),
    (id) => [
      ...(conversations.task(id)?.agents.map((agent) => agent.id) ?? []),
      ...ledger.entries().filter((entry) => entry.nativeParentThreadId === id).map((entry) => entry.threadId),
    ],
  );
  const { usage } = summary;
  const refresh = () => {
    setRefreshing(true);
    void prices.refresh().finally(() => setRefreshing(false));
  };
  const providerName = summary.provider ? PROVIDER_NAMES[summary.provider] : undefined;
  const canCompact = summary.provider !== null && COMPACTING.has(summary.provider) && sources.compact !== undefined;
  const compactState = compacting?.threadId === threadId ? compacting : null;
  const compact = () => {
    if (!sources.compact) return;
    setCompacting({ threadId, busy: true, text: null });
    void sources.compact(threadId).then(
      (outcome) => setCompacting({ threadId, busy: false, text: outcome.text }),
      () => setCompacting({ threadId, busy: false, text: "Could not compact the thread." }),
    );
  };
  const settings = sources.settings?.();
  const details = settings
    ? requestDetails({
      settings,
      developerChars: codexDeveloperInstructions("", "", "").length,
      provider: summary.provider,
      model: ledger.entry(threadId)?.model ?? null,
      project: context.projectPath ? sources.projectPrompt?.(context.projectPath) ?? null : null,
      permission: context.permission ?? settings.permission,
      skills: sources.skills?.() ?? { enabled: 0, folder: null },
    })
    : null;
  return (
    <div className="usage-tab">
      <section className="usage-card" aria-label="API-equivalent cost">
        <h3>API-equivalent cost</h3>
        <p className="usage-cost" data-usage-cost>{summary.cost}</p>
        <span className="usage-badge" data-badge={summary.badge}>{summary.badge}</span>
        <p className="git-note">{summary.note}</p>
        {summary.coverage.map((line) => <p key={line} className="git-note usage-coverage">{line}</p>)}
      </section>
      <section className="usage-card" aria-label="Cumulative tokens">
        <h3>Cumulative tokens</h3>
        <dl className="usage-figures">
          <TokenRow label="Input" value={usage.inputTokens} reported={usage.tokenAvailability === "reported"} />
          <TokenRow label="Cached" value={usage.cachedInputTokens} reported={usage.cacheReadReported} />
          <TokenRow label="Cache write" value={usage.cacheWriteInputTokens} reported={usage.cacheWriteReported} />
          <TokenRow label="Output" value={usage.outputTokens} reported={usage.outputTokensReported} />
          <TokenRow label="Reasoning" value={usage.reasoningOutputTokens} reported={usage.outputTokensReported} />
        </dl>
      </section>
      <section className="usage-card" aria-label="Current context">
        <h3>Current context</h3>
        <ContextCard usage={usage} provider={summary.provider} />
        <ClaudeContextCard view={claudeContext} />
        {canCompact ? (
          <div className="checkpoint-actions">
            <button type="button" className="toolbar-button" disabled={compactState?.busy === true} onClick={compact}>Compact</button>
            {compactState?.text ? <span className="git-note" role="status">{compactState.text}</span> : null}
          </div>
        ) : null}
        {providerName ? (
          <p className="git-note">{providerName} manages its own context compaction. Tavrin Zedi’s manual compact action is available for OpenAI, OpenRouter, and LM Studio threads.</p>
        ) : null}
      </section>
      <div className="checkpoint-actions">
        <button type="button" className="toolbar-button" disabled={refreshing} onClick={refresh}>Refresh prices</button>
      </div>
      {details ? (
        <section className="usage-card" aria-label="Request details">
          <h3>Request details</h3>
          <dl className="usage-figures">
            {details.map((row) => (
              <div className="usage-row" key={row.label}>
                <dt>{row.label}</dt>
                <dd data-request-detail={row.label}>{row.value}</dd>
              </div>
            ))}
          </dl>
        </section>
      ) : null}
      <section className="usage-card" aria-label="Last instructions">
        <h3>Last instructions</h3>
        <ReceiptCard receipt={receipts.last(threadId)} recording={receipts.enabled()} />
      </section>
    </div>
  );
}

registerDockTab({
  id: "usage",
  subtitle: () => "API estimates and context for this conversation",
  render: (context) => <UsageTab context={context} />,
});
