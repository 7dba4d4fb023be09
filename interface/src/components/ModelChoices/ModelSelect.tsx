// A provider's model picker for the settings forms: a list of the provider's choices, with a
// search field when the list is long (always for OpenRouter and LM Studio). OpenRouter also
// takes a complete "owner/model" slug typed into the search.
import { useState } from "react";
import { isOpenRouterSlug } from "../../features/providers/catalogues";
import { matchingChoices, modelPlaceholder, noModelsText, searchableChoices, type ChoiceProvider, type ModelChoice } from "../../features/providers/modelChoices";

export interface ModelSelectProps {
  provider: ChoiceProvider;
  /** The provider's choices, a saved model that is not listed among them. */
  choices: readonly ModelChoice[];
  value: string;
  /** The list's accessible name; the search field is "Search " and the name. */
  label: string;
  className?: string;
  /** Choices that cannot be taken, with the reason shown beside them. */
  unavailable?: (id: string) => string | null;
  /** A form's own wording: the empty choice, the text of an empty list, and when the search shows. */
  placeholder?: string;
  emptyText?: string;
  searchable?: boolean;
  onChoose(id: string): void;
}

const optionText = (choice: ModelChoice) => (choice.detail && choice.detail !== choice.label ? `${choice.label} · ${choice.detail}` : choice.label);

export function ModelSelect({ provider, choices, value, label, className, unavailable, placeholder, emptyText, onChoose, ...rest }: ModelSelectProps) {
  const [query, setQuery] = useState("");
  const searchable = rest.searchable ?? searchableChoices(provider, choices.length);
  const shown = matchingChoices(choices, searchable ? query : "", value);
  const typed = query.trim();
  const slug = provider === "openrouter" && isOpenRouterSlug(typed) && !choices.some((choice) => choice.id.toLowerCase() === typed.toLowerCase()) ? typed : null;
  return (
    <span className="model-select">
      {searchable ? (
        <input type="search" className={className} aria-label={`Search ${label}`} placeholder={provider === "openrouter" ? "Search models or enter provider/model…" : "Search models…"}
          value={query} spellCheck={false} onChange={(event) => setQuery(event.target.value)} />
      ) : null}
      {choices.length === 0 ? <span className="settings-note model-select-empty">{emptyText ?? noModelsText(provider)}</span> : null}
      {choices.length > 0 || value !== "" ? (
        <select className={className} aria-label={label} value={value} onChange={(event) => onChoose(event.target.value)}>
          {value === "" ? <option value="" disabled>{placeholder ?? modelPlaceholder(provider)}</option> : null}
          {shown.map((choice) => {
            const reason = unavailable?.(choice.id) ?? null;
            return <option key={choice.id} value={choice.id} disabled={reason !== null && choice.id !== value}>{reason ? `${optionText(choice)} — ${reason}` : optionText(choice)}</option>;
          })}
        </select>
      ) : null}
      {slug ? <button type="button" className="text-button" onClick={() => { onChoose(slug); setQuery(""); }}>{`Use ${slug}`}</button> : null}
    </span>
  );
}
