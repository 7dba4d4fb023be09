// Interface: theme, effort-slider style, chat typeface and font library, interface size,
// provider marks and two keyboard and reasoning preferences. Appearance previews at once.
import { useState, useSyncExternalStore, type CSSProperties } from "react";
import { openDialog } from "../../../bridge/dialogs";
import { errorText } from "../../../bridge/errors";
import { editSettings } from "../../../features/settings/draft";
import { fontLibrary, isFontInstalled, type CustomFontEntry } from "../../../features/settings/fonts";
import { chatFontStack } from "../../../features/settings/fonts";
import { CHAT_FONTS, EFFORT_SLIDERS, THEMES, type AppSettings } from "../../../features/settings/model";
import { ProviderMark } from "../../ProviderMark/ProviderMark";
import { useSettingsWindow } from "../context";
import { Choices, Row, Section, Status, Switch } from "../parts";

const subscribeFonts = (listener: () => void) => fontLibrary.subscribe(listener);
const listFonts = () => fontLibrary.list();

const SIZES = [
  { value: 90, label: "Compact" },
  { value: 100, label: "Default" },
  { value: 110, label: "Comfortable" },
  { value: 125, label: "Large" },
] as const;

/** The effort slider as the composer draws it, for a style card's live rail. */
export function EffortRail({ style, label }: { style: string; label: string }) {
  const [level, setLevel] = useState(2);
  return (
    <div className="effort-rail" data-effort-slider={style}>
      <input
        type="range"
        className="effort-slider"
        min={0}
        max={4}
        step={1}
        value={level}
        data-level={level}
        aria-label={`${label} preview`}
        style={{ "--effort-fill": `${(level / 4) * 100}%` } as CSSProperties}
        onChange={(event) => setLevel(Number(event.target.value))}
        onClick={(event) => event.stopPropagation()}
      />
    </div>
  );
}

function FontLibraryEditor({ onPick }: { onPick(value: string): void }) {
  const fonts = useSyncExternalStore(subscribeFonts, listFonts);
  const [family, setFamily] = useState("");
  const [message, setMessage] = useState<{ tone: "error" | "success"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  async function addFile() {
    setMessage(null);
    const chosen = await openDialog({ title: "Choose a font file", filters: [{ name: "Fonts", extensions: ["ttf", "otf", "woff", "woff2"] }] }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    setBusy(true);
    try {
      const entry = await fontLibrary.addFromFile(path);
      setMessage({ tone: "success", text: `Added ${entry.name}.` });
    } catch (error) {
      setMessage({ tone: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  }

  function addInstalled() {
    setMessage(null);
    try {
      if (family.trim() !== "" && !isFontInstalled(family)) throw new Error(`“${family.trim()}” doesn’t seem to be installed on this computer.`);
      const entry = fontLibrary.addInstalled(family);
      setFamily("");
      setMessage({ tone: "success", text: `Added ${entry.name}.` });
    } catch (error) {
      setMessage({ tone: "error", text: errorText(error) });
    }
  }

  async function remove(entry: CustomFontEntry) {
    try {
      await fontLibrary.remove(entry.id);
    } catch (error) {
      setMessage({ tone: "error", text: errorText(error) });
    }
  }

  return (
    <div className="font-library">
      <p className="settings-note">Library additions and removals are saved immediately; Save applies your font selection.</p>
      {fonts.length > 0 ? (
        <ul className="font-library-list">
          {fonts.map((entry) => (
            <li key={entry.id} className="font-library-entry">
              <button type="button" className="font-library-name" style={{ fontFamily: chatFontStack(`custom:${entry.id}`, fonts) }} onClick={() => onPick(`custom:${entry.id}`)}>
                {entry.name}
              </button>
              <span className="font-library-source">{entry.source === "file" ? "Font file" : "Installed"}</span>
              <button type="button" className="settings-button small" onClick={() => void remove(entry)} aria-label={`Remove ${entry.name}`}>Remove</button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="settings-inline">
        <button type="button" className="settings-button" disabled={busy} onClick={() => void addFile()}>Add font file…</button>
        <input className="settings-input" value={family} placeholder="Installed font name" aria-label="Installed font name" onChange={(event) => setFamily(event.target.value)} />
        <button type="button" className="settings-button" onClick={addInstalled}>Add installed font</button>
      </div>
      {message ? <Status tone={message.tone}>{message.text}</Status> : null}
    </div>
  );
}

export function InterfacePane() {
  const { draft, update, preview, host } = useSettingsWindow();
  const settings = draft.settings;
  const fonts = useSyncExternalStore(subscribeFonts, listFonts);
  const set = (patch: Partial<AppSettings>) => update((state) => editSettings(state, patch));
  const appearance = (patch: Pick<Partial<AppSettings>, "theme" | "effortSlider" | "chatFont" | "uiScale">) => {
    set(patch);
    preview(patch);
  };
  const projectOverrides = !!(host.activeProject()?.overrides as { defaults?: Record<string, unknown> } | undefined)?.defaults;
  const fontChoices = [...CHAT_FONTS.map((font) => ({ id: font.id, name: font.name, description: font.description })), ...fonts.map((font) => ({ id: `custom:${font.id}`, name: font.name, description: font.source === "file" ? "Custom font file" : "Installed font" }))];

  return (
    <div className="settings-pane interface-pane">
      {projectOverrides ? <p className="settings-note">Save updates app-wide defaults. This project has appearance overrides; edit them in Projects.</p> : null}
      <Section title="Theme">
        <div className="theme-cards" role="radiogroup" aria-label="Theme">
          {THEMES.map((theme) => (
            <button
              key={theme.id}
              type="button"
              role="radio"
              aria-checked={settings.theme === theme.id}
              className={`theme-card${settings.theme === theme.id ? " selected" : ""}`}
              onClick={() => appearance({ theme: theme.id })}
            >
              <span className="theme-swatches" style={{ background: theme.swatches[0] }}>
                <span className="theme-swatch-surface" style={{ background: theme.swatches[1] }}>
                  <span className="theme-swatch-accent" style={{ background: theme.swatches[2] }} />
                </span>
              </span>
              <span className="theme-card-name">{theme.name}</span>
              <span className="theme-card-description">{theme.description}</span>
            </button>
          ))}
        </div>
      </Section>
      <Section title="Effort slider style">
        <div className="slider-cards" role="radiogroup" aria-label="Effort slider style">
          {EFFORT_SLIDERS.map((style) => (
            <div
              key={style.id}
              role="radio"
              tabIndex={0}
              aria-checked={settings.effortSlider === style.id}
              aria-label={style.name}
              className={`slider-card${settings.effortSlider === style.id ? " selected" : ""}`}
              onClick={() => appearance({ effortSlider: style.id })}
              onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && appearance({ effortSlider: style.id })}
            >
              <span className="slider-card-name">{style.name}</span>
              <span className="slider-card-description">{style.description}</span>
              <EffortRail style={style.id} label={style.name} />
            </div>
          ))}
        </div>
      </Section>
      <Section title="Chat typeface">
        <div className="font-choices" role="radiogroup" aria-label="Chat typeface">
          {fontChoices.map((font) => (
            <button
              key={font.id}
              type="button"
              role="radio"
              aria-checked={settings.chatFont === font.id}
              className={`font-choice${settings.chatFont === font.id ? " selected" : ""}`}
              onClick={() => appearance({ chatFont: font.id })}
            >
              <span className="font-choice-name" style={{ fontFamily: chatFontStack(font.id, fonts) }}>{font.name}</span>
              <span className="font-choice-description">{font.description}</span>
            </button>
          ))}
        </div>
        <FontLibraryEditor onPick={(value) => appearance({ chatFont: value })} />
      </Section>
      <Section title="Layout and marks">
        <Row title="App scale" description="Interface size">
          <Choices label="Interface size" value={settings.uiScale} choices={SIZES.map((size) => ({ value: size.value, label: size.label, detail: `${size.value}%` }))} onChange={(value) => appearance({ uiScale: value })} />
        </Row>
        <Row title="Provider marks" description="How each provider is marked in lists and chips.">
          <div className="mark-choices">
            <Choices label="OpenAI mark" value={settings.openAiLogo} choices={[{ value: "openai", label: "OpenAI mark", icon: <ProviderMark provider="openai" mark="openai" /> }, { value: "codex", label: "Codex mark", icon: <ProviderMark provider="openai" mark="codex" /> }]} onChange={(value) => set({ openAiLogo: value })} />
            <Choices label="Claude mark" value={settings.claudeLogo} choices={[{ value: "claude", label: "Claude mark", icon: <ProviderMark provider="claude" mark="claude" /> }, { value: "anthropic", label: "Anthropic mark", icon: <ProviderMark provider="claude" mark="anthropic" /> }]} onChange={(value) => set({ claudeLogo: value })} />
            <Choices label="Cursor mark" value={settings.cursorLogo} choices={[{ value: "cube", label: "Cursor cube", icon: <ProviderMark provider="cursor" mark="cube" /> }, { value: "app-dark", label: "Dark app icon", icon: <ProviderMark provider="cursor" mark="app-dark" /> }]} onChange={(value) => set({ cursorLogo: value })} />
          </div>
        </Row>
      </Section>
      <Section title="Keyboard and reasoning">
        <Row title="Escape stops the active run" description="Press Escape to stop the open thread’s running turn. Escape in a text field, a menu or a dialog still goes to that first." control={<Switch label="Escape stops the active run" checked={settings.escapeStopsRun} onChange={(value) => set({ escapeStopsRun: value })} />} />
        <Row title="Warn before using Max reasoning" description="Ask before a turn starts with the Max reasoning effort." control={<Switch label="Warn before using Max reasoning" checked={settings.warnOnMaxReasoning} onChange={(value) => set({ warnOnMaxReasoning: value })} />} />
      </Section>
    </div>
  );
}
