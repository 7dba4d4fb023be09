// The page's one set of provider account models: the connection checks, the OpenAI account in
// the app server and the OpenRouter and LM Studio lists. The settings window and the turn
// checks read the same instances, so what one changes (a saved key, a sign-in, a billing
// choice) the other sees without a reload.
import { ProviderConnections, type ConnectionHooks } from "./connections";
import { OpenAiConnection } from "./openai";
import { ServiceCatalogues } from "./serviceCatalogues";

export interface ProviderAccounts {
  connections: ProviderConnections;
  openai: OpenAiConnection;
  catalogues: ServiceCatalogues;
}

const noHooks: ConnectionHooks = { showError: () => undefined, clearError: () => undefined, openSettings: () => undefined };
let routed: ConnectionHooks = noHooks;
let shared: ProviderAccounts | null = null;

/** The page's instances, made on first use. */
export function providerAccounts(): ProviderAccounts {
  shared ??= {
    // The page decides later where connection errors go; see `routeConnectionHooks`.
    connections: new ProviderConnections({
      showError: (message) => routed.showError(message),
      clearError: () => routed.clearError(),
      openSettings: (section, error) => routed.openSettings(section, error),
    }),
    openai: new OpenAiConnection(),
    catalogues: new ServiceCatalogues(),
  };
  return shared;
}

/** Sends the shared connections' errors and settings requests to the page; the answer undoes it. */
export function routeConnectionHooks(hooks: Partial<ConnectionHooks>): () => void {
  const next = { ...noHooks, ...hooks };
  routed = next;
  return () => {
    if (routed === next) routed = noHooks;
  };
}

/** For tests: the next `providerAccounts()` makes new instances. */
export function resetProviderAccounts(): void {
  shared = null;
  routed = noHooks;
}
