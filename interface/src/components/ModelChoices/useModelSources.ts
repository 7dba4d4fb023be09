// The model catalogues the page holds now, for the settings pickers that offer a provider's
// models: the OpenAI account's, the Claude Zedi and Cursor catalogues, OpenRouter's list and
// the LM Studio server's list at the given address.
import { useSyncExternalStore } from "react";
import type { ModelSources } from "../../features/providers/modelChoices";
import { providerAccounts } from "../../features/providers/instances";

const subscribeConnections = (listener: () => void) => providerAccounts().connections.subscribe(listener);
const subscribeCatalogues = (listener: () => void) => providerAccounts().catalogues.subscribe(listener);

export function useModelSources(lmStudioBaseUrl: string): ModelSources {
  const connections = useSyncExternalStore(subscribeConnections, () => providerAccounts().connections.getState());
  useSyncExternalStore(subscribeCatalogues, () => providerAccounts().catalogues.getState());
  const { catalogues, openai } = providerAccounts();
  return {
    openai: openai.getState().catalogue?.models ?? null,
    claude: connections.claudeCatalogue?.models ?? null,
    cursor: connections.cursorCatalogue?.models ?? null,
    openrouter: catalogues.getState().openrouter.models,
    lmstudio: catalogues.lmStudioIsFor(lmStudioBaseUrl) ? catalogues.lmStudioModelsFor(lmStudioBaseUrl) : null,
  };
}
