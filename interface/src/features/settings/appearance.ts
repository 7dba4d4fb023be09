// Which appearance the application shell shows, as attributes and style values of its root.
import type { CustomFontEntry } from "./fonts";
import { chatFontStack } from "./fonts";
import { colorScheme, type AppSettings } from "./model";

export interface AppearanceOverride {
  theme?: string;
  effortSlider?: string;
  chatFont?: string;
  uiScale?: number;
}

/** The theme, effort slider and chat font a project's defaults set (`overrides.defaults`). */
export function projectAppearance(project: { overrides?: unknown } | undefined): AppearanceOverride {
  const defaults = (project?.overrides as { defaults?: Record<string, unknown> } | undefined)?.defaults;
  const look: AppearanceOverride = {};
  if (!defaults || typeof defaults !== "object") return look;
  for (const key of ["theme", "effortSlider", "chatFont"] as const) if (typeof defaults[key] === "string") look[key] = defaults[key] as string;
  return look;
}

export interface AppearanceContext {
  preview?: AppearanceOverride;
  project?: AppearanceOverride;
  tourOpen?: boolean;
  /** The slider style the open tour previews. */
  tourSlider?: string;
  settingsOpen?: boolean;
}

export interface Appearance {
  attributes: Record<string, string>;
  style: Record<string, string>;
}

export function resolveAppearance(settings: AppSettings, context: AppearanceContext, fonts: readonly CustomFontEntry[]): Appearance {
  const { preview = {}, project = {} } = context;
  const theme = preview.theme ?? (context.tourOpen ? settings.theme : project.theme ?? settings.theme);
  const tourSlider = context.tourOpen && !context.settingsOpen ? context.tourSlider : undefined;
  const slider = preview.effortSlider ?? tourSlider ?? project.effortSlider ?? settings.effortSlider;
  const chatFont = preview.chatFont ?? project.chatFont ?? settings.chatFont;
  const scale = (preview.uiScale ?? settings.uiScale) / 100;
  const attributes: Record<string, string> = {
    "data-theme": theme,
    "data-color-scheme": colorScheme(theme),
    "data-chat-font": chatFont,
    "data-openai-logo": settings.openAiLogo,
    "data-claude-logo": settings.claudeLogo,
    "data-cursor-logo": settings.cursorLogo,
  };
  attributes[context.tourOpen && !context.settingsOpen ? "data-onboarding-effort-slider" : "data-effort-slider"] = slider;
  const style: Record<string, string> = { zoom: String(scale), "--ui-scale": String(scale) };
  if (chatFont.startsWith("custom:")) style["--chat-font"] = chatFontStack(chatFont, fonts);
  return { attributes, style };
}
