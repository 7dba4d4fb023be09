import { expect, it } from "vitest";
import { resolveAppearance } from "./appearance";
import { defaultAppSettings } from "./model";

it("prefers the preview, then the saved theme during the tour, then the project's override", () => {
  const settings = { ...defaultAppSettings(), theme: "zelk", uiScale: 120 };
  const project = { theme: "atari", chatFont: "serif" };
  expect(resolveAppearance(settings, { project }, []).attributes).toMatchObject({ "data-theme": "atari", "data-color-scheme": "light", "data-chat-font": "serif", "data-effort-slider": "studio" });
  const touring = resolveAppearance(settings, { project, tourOpen: true }, []);
  expect(touring.attributes).toMatchObject({ "data-theme": "zelk", "data-onboarding-effort-slider": "studio" });
  expect(touring.attributes["data-effort-slider"]).toBeUndefined();
  const previewing = resolveAppearance(settings, { project, preview: { theme: "synthwave", uiScale: 90 } }, []);
  expect(previewing.attributes["data-theme"]).toBe("synthwave");
  expect(previewing.style).toEqual({ zoom: "0.9", "--ui-scale": "0.9" });
});
