// A provider's mark, drawn as the settings choose it, beside the provider's name.
import { useSyncExternalStore } from "react";
import { providerMark, type MarkId } from "../../features/settings/marks";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import "./ProviderMark.css";

export interface ProviderMarkProps {
  /** The provider as a thread record or a control names it. */
  provider: string;
  /** A mark to show instead of the chosen one (a choice that previews itself). */
  mark?: MarkId;
}

export function ProviderMark({ provider, mark }: ProviderMarkProps) {
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  return <span className="provider-mark" data-mark={mark ?? providerMark(provider, settings)} aria-hidden="true" />;
}
