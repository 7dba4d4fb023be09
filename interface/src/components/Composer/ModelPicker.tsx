// The composer's model picker: a searchable list of the provider's models, favourites first,
// each starred or unstarred with its star. Favourites are kept per provider. OpenRouter also
// takes a complete "owner/model" slug as typed.
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import { readStoredValue, writeStoredValue } from "../../features/persistence/store";
import { isPlainRecord } from "../../base/text";
import { isOpenRouterSlug } from "../../features/providers/catalogues";

export interface ModelChoice {
  id: string;
  label: string;
  detail: string;
}

const FAVORITES_KEY = "zelk.modelFavorites";

/** The favourite model ids of each provider, as stored. */
export function readFavorites(read: <T>(key: string, fallback: T) => T = readStoredValue): Map<string, string[]> {
  const stored = read<unknown>(FAVORITES_KEY, {});
  const favorites = new Map<string, string[]>();
  if (!isPlainRecord(stored)) return favorites;
  for (const [provider, ids] of Object.entries(stored)) {
    if (Array.isArray(ids)) favorites.set(provider, [...new Set(ids.filter((id): id is string => typeof id === "string"))]);
  }
  return favorites;
}

function searchPlaceholder(provider: string): string {
  if (provider === "openrouter") return "Search models or enter provider/model…";
  if (provider === "lmstudio") return "Search or enter a model identifier…";
  return "Search by model, company, or ID…";
}

/** The choices matching a search (label, id or detail, case-insensitive), favourites first. */
export function pickerChoices(choices: readonly ModelChoice[], favorites: readonly string[], query: string): ModelChoice[] {
  const needle = query.trim().toLocaleLowerCase();
  const matching = needle ? choices.filter((choice) => `${choice.label}\n${choice.id}\n${choice.detail}`.toLocaleLowerCase().includes(needle)) : [...choices];
  const starred = new Set(favorites);
  return [...matching.filter((choice) => starred.has(choice.id)), ...matching.filter((choice) => !starred.has(choice.id))];
}

export interface ModelPickerProps {
  provider: string;
  choices: readonly ModelChoice[];
  value: string;
  onChoose: (id: string) => void;
  storage?: { read: <T>(key: string, fallback: T) => T; write: (key: string, value: unknown) => void };
  /** Called as the list opens (OpenRouter's catalogue loads then). */
  onOpen?: () => void;
}

/** The typed OpenRouter slug offered as it stands, or null (another provider, not a slug, or listed). */
export function typedSlug(provider: string, choices: readonly ModelChoice[], query: string): string | null {
  const typed = query.trim();
  if (provider !== "openrouter" || !isOpenRouterSlug(typed)) return null;
  return choices.some((choice) => choice.id.toLowerCase() === typed.toLowerCase()) ? null : typed;
}

export function ModelPicker({ provider, choices, value, onChoose, storage, onOpen }: ModelPickerProps) {
  const read = storage?.read ?? readStoredValue;
  const write = storage?.write ?? writeStoredValue;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [favorites, setFavorites] = useState(() => readFavorites(read));
  const button = useRef<HTMLButtonElement | null>(null);
  const starred = favorites.get(provider) ?? [];
  const shown = useMemo(() => pickerChoices(choices, starred, query), [choices, starred, query]);
  const slug = typedSlug(provider, choices, query);
  const current = choices.find((choice) => choice.id === value);

  const close = (refocus: boolean) => {
    setOpen(false);
    setQuery("");
    setHighlight(0);
    if (refocus) button.current?.focus();
  };
  const choose = (id: string) => {
    onChoose(id);
    close(true);
  };
  const toggleFavorite = (id: string) => {
    // Read again before writing, so a change made elsewhere is kept.
    const next = readFavorites(read);
    const ids = next.get(provider) ?? [];
    next.set(provider, ids.includes(id) ? ids.filter((known) => known !== id) : [...ids, id]);
    write(FAVORITES_KEY, Object.fromEntries(next));
    setFavorites(next);
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (shown.length > 0) setHighlight((highlight + (event.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const chosen = shown[Math.min(highlight, shown.length - 1)];
      if (chosen) choose(chosen.id);
      else if (slug !== null) choose(slug);
    }
  };

  return (
    <div className="model-picker">
      <button type="button" ref={button} className="composer-select model-picker-button" aria-label="Model" aria-haspopup="listbox" aria-expanded={open} title="This choice does not change the app default." onClick={() => {
        if (open) return close(false);
        setOpen(true);
        onOpen?.();
      }}>
        {current?.label ?? value}
      </button>
      {open ? (
        <div className="model-picker-popover" onKeyDown={onKey} onBlur={(event) => !event.currentTarget.contains(event.relatedTarget as Node | null) && close(false)}>
          <input
            type="search"
            className="model-picker-search"
            placeholder={searchPlaceholder(provider)}
            aria-label={searchPlaceholder(provider)}
            value={query}
            autoFocus
            spellCheck={false}
            onChange={(event) => {
              setQuery(event.target.value);
              setHighlight(0);
            }}
          />
          <div className="model-picker-meta">
            {starred.length > 0 ? <span>Favorites first</span> : null}
            {query.trim() ? <span role="status">{shown.length === 1 ? "1 match" : `${shown.length} matches`}</span> : null}
          </div>
          {shown.length === 0 ? <p className="model-picker-empty">No matching models</p> : null}
          {slug !== null ? (
            <button type="button" className="model-picker-slug" onClick={() => choose(slug)}>
              Use model slug directly <span className="model-picker-detail">{slug}</span>
            </button>
          ) : null}
          <ul className="model-picker-list" role="listbox" aria-label="Models">
            {shown.map((choice, index) => {
              const favorite = starred.includes(choice.id);
              return (
                <li key={choice.id} className={index === highlight ? "model-picker-row highlighted" : "model-picker-row"}>
                  <button type="button" role="option" aria-selected={choice.id === value} className="model-picker-option" onClick={() => choose(choice.id)} onMouseEnter={() => setHighlight(index)}>
                    <span className="model-picker-label">{choice.label}</span>
                    <span className="model-picker-detail">{choice.detail}</span>
                  </button>
                  <button type="button" className={favorite ? "model-picker-star starred" : "model-picker-star"} aria-pressed={favorite} aria-label={`${favorite ? "Remove" : "Add"} ${choice.label} ${favorite ? "from" : "to"} favorites`} onClick={() => toggleFavorite(choice.id)}>
                    {favorite ? "★" : "☆"}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
