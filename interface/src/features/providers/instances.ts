// The page's one set of provider account models: the connection checks, the OpenAI account in
// the app server and the OpenRouter and LM Studio lists. The settings window and the turn
// checks read the same instances, so what one changes (a saved key, a sign-in, a billing
// choice) the other sees without a reload.
import { ProviderConnections, type ConnectionHooks } from "./connections";
import { OpenAiConnection } from "./openai";
import { RuntimeInstances } from "./runtimeInstances";
import { ServiceCatalogues } from "./serviceCatalogues";

export interface ProviderAccounts {
  connections: ProviderConnections;
  openai: OpenAiConnection;
  catalogues: ServiceCatalogues;
}

const noHooks: ConnectionHooks = { showError: () => undefined, clearError: () => undefined, openSettings: () => undefined };
/** The places errors go, newest first: the settings window takes them while it shows the accounts. */
let routes: ConnectionHooks[] = [];
let shared: ProviderAccounts | null = null;
let instances: RuntimeInstances | null = null;

const route = (): ConnectionHooks => routes[0] ?? noHooks;

/** The page's record of Codex app-server instances, shared by the runtime event gate and the OpenAI account. */
export function runtimeInstances(): RuntimeInstances {
  instances ??= new RuntimeInstances();
  return instances;
}

/** The page's instances, made on first use. */
export function providerAccounts(): ProviderAccounts {
  shared ??= {
    connections: new ProviderConnections({
      showError: (message) => route().showError(message),
      clearError: () => route().clearError(),
      openSettings: (section, error) => route().openSettings(section, error),
    }),
    openai: new OpenAiConnection({
      hooks: { showError: (message) => route().showError(message) },
      currentInstance: () => runtimeInstances().current(),
      retired: (instance) => runtimeInstances().isRetired(instance),
    }),
    catalogues: new ServiceCatalogues(),
  };
  return shared;
}

/** Sends the shared models' errors and settings requests to the caller until the answer is called. */
export function routeConnectionHooks(hooks: Partial<ConnectionHooks>): () => void {
  const entry = { ...noHooks, ...hooks };
  routes = [entry, ...routes];
  return () => {
    routes = routes.filter((candidate) => candidate !== entry);
  };
}

/** For tests: the next `providerAccounts()` makes new instances. */
export function resetProviderAccounts(): void {
  shared = null;
  instances = null;
  routes = [];
}
