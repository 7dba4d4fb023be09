// Account keys tie quota readings and model catalogues to one account of a provider.

export type AccountProvider = "openai" | "claude" | "cursor";

export interface AccountIdentity {
  /** True when the account pays through an API key rather than a subscription or ChatGPT sign-in. */
  apiKeyBilling: boolean;
  email?: string | null;
}

/**
 * The key of a signed-in account; `check` is the number of the check that found it. An
 * API-key account and a session without an e-mail keep their previous key of the same kind,
 * so a routine re-check does not look like a new account.
 */
export function deriveAccountKey(provider: AccountProvider, previousKey: string, check: number, identity: AccountIdentity): string {
  if (identity.apiKeyBilling) {
    return previousKey.startsWith(`${provider}:api-key:`) ? previousKey : `${provider}:api-key:${check}`;
  }
  const email = (identity.email ?? "").trim().toLowerCase();
  if (email !== "") return `${provider}:email:${email}`;
  return previousKey.startsWith(`${provider}:session:`) ? previousKey : `${provider}:session:${check}`;
}

/** The OpenAI rate-limit scope: the ChatGPT workspace when the account routes to one, else the runtime and sign-in generation. */
export function openAiRateLimitScope(accountKey: string, routing: { chatgptAccountId?: string | null; runtimeInstance: string | number; authGeneration: number }): string {
  const workspace = routing.chatgptAccountId?.trim();
  if (workspace) return `${accountKey}:workspace:${workspace}`;
  return `${accountKey}:runtime:${routing.runtimeInstance}:auth:${routing.authGeneration}`;
}
