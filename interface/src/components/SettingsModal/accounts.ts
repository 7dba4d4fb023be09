// The account models the Models & accounts pane reads: the page's provider connections, OpenAI
// account and service model lists (shared with the turn checks), and the billing and key panels.
import { CHECKING, SIGN_IN_REQUIRED, UNVERIFIED, WAITING_FOR_SIGN_IN } from "../../features/providers/connections";
import { providerAccounts, resetProviderAccounts, type ProviderAccounts } from "../../features/providers/instances";
import { ProviderAuthPanels } from "../../features/settings/billing";

export interface Accounts extends ProviderAccounts {
  panels: ProviderAuthPanels;
  /** Bumped after every OpenAI read, which has no subscription of its own. */
  openaiVersion: number;
  listeners: Set<() => void>;
}

let shared: Accounts | null = null;

export function accounts(): Accounts {
  if (!shared || shared.connections !== providerAccounts().connections) {
    const listeners = new Set<() => void>();
    const made: Accounts = {
      ...providerAccounts(),
      panels: new ProviderAuthPanels({ accountsChanged: () => void refreshAccounts() }),
      openaiVersion: 0,
      listeners,
    };
    shared = made;
  }
  return shared;
}

/** For tests: the next `accounts()` makes new models, the page's shared ones included. */
export function resetAccounts(): void {
  shared = null;
  resetProviderAccounts();
}

export function subscribeOpenAi(listener: () => void): () => void {
  const set = accounts().listeners;
  set.add(listener);
  return () => void set.delete(listener);
}

function openAiChanged(): void {
  const current = accounts();
  current.openaiVersion += 1;
  for (const listener of [...current.listeners]) listener();
}

/** Reads every account and key state again; failures stay in the models' own states. */
export async function refreshAccounts(): Promise<void> {
  const { connections, openai, panels } = accounts();
  const openaiRead = (async () => {
    const runtime = await openai.checkRuntime().catch(() => null);
    openAiChanged();
    if (runtime?.available) await openai.checkAccount("join", { quiet: true }).catch(() => null);
    openAiChanged();
  })();
  await Promise.allSettled([openaiRead, connections.checkAll(), connections.readSavedKeys(), panels.refresh()]);
}

/** A connection state as the account rows word it. */
export function connectionText(status: string, connected: boolean): string {
  if (status === CHECKING) return "Checking…";
  if (status === WAITING_FOR_SIGN_IN) return "Signing in…";
  if (status === UNVERIFIED) return "Unverified";
  if (status === SIGN_IN_REQUIRED) return "Not signed in";
  if (status !== "") return status;
  return connected ? "Connected" : "Not signed in";
}
