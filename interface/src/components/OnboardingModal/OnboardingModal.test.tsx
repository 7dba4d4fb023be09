// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReadinessFacts } from "../../features/onboarding/onboarding";
import { dialogOpen } from "../../ui/dialogs";
import OnboardingModal, { type OnboardingProps } from "./OnboardingModal";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const nothingReady: ReadinessFacts = { codexRuntime: { available: false, compatible: false }, openaiAccount: null, claude: null, cursor: null, openrouterKey: false, lmstudioModels: null };

function tour(extra: Partial<OnboardingProps> = {}) {
  const props: OnboardingProps = {
    facts: nothingReady,
    skillsFolder: null,
    preferredProvider: "claude",
    look: { theme: "tavrin", chatFont: "system", effortSlider: "studio" },
    closing: false,
    onComplete: vi.fn(),
    onChangeTheme: vi.fn(),
    onSliderPreview: vi.fn(),
    onOpenSettings: vi.fn(),
    onChooseSkillsFolder: vi.fn(),
    onAddProject: vi.fn(async () => true),
    onStartChat: vi.fn(),
    ...extra,
  };
  render(<OnboardingModal {...props} />);
  return props;
}

const step = (title: string) => fireEvent.click(screen.getByRole("button", { name: new RegExp(title) }));

describe("the first-run tour", () => {
  it("opens on Connect AI, step 1 of 5, with Back disabled, and joins the open dialogs", () => {
    tour();
    expect(screen.getByRole("heading").textContent).toBe("Connect AI");
    expect(screen.getByText("1 of 5")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Back" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("radio", { name: /Claude/ }).getAttribute("aria-checked")).toBe("true");
    expect(dialogOpen()).toBe(true);
  });

  it("moves with Continue and Back, marking done steps and the progress", () => {
    tour();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByText("3 of 5")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("60");
    expect(screen.getAllByText("✓")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("heading").textContent).toBe("Projects & chats");
  });

  it("applies a chosen theme at once and previews slider styles on the shell, wrapping", () => {
    const props = tour();
    step("Make it yours");
    fireEvent.click(screen.getByRole("radio", { name: /Light Tavrin/ }));
    expect(props.onChangeTheme).toHaveBeenCalledWith("light-tavrin");
    fireEvent.click(screen.getByRole("button", { name: "Previous slider style" }));
    expect(props.onSliderPreview).toHaveBeenLastCalledWith("poet");
    fireEvent.click(screen.getByRole("button", { name: "Review this look in Settings" }));
    expect(props.onOpenSettings).toHaveBeenCalledWith("general", { theme: "light-tavrin", chatFont: "system", effortSlider: "poet" });
  });

  it.each<[string, () => void]>([
    ["Skip tour", () => fireEvent.click(screen.getByRole("button", { name: "Skip tour" }))],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Skip onboarding" }))],
    ["Escape inside the tour", () => fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" })],
    ["Escape with focus nowhere", () => {
      (document.activeElement as HTMLElement | null)?.blur();
      fireEvent.keyDown(window, { key: "Escape" });
    }],
  ])("completes from %s", (_name, act) => {
    const props = tour();
    act();
    expect(props.onComplete).toHaveBeenCalledTimes(1);
  });

  it("leaves Escape to a field outside the tour", () => {
    const props = tour();
    const outside = document.body.appendChild(document.createElement("input"));
    outside.focus();
    fireEvent.keyDown(outside, { key: "Escape" });
    expect(props.onComplete).not.toHaveBeenCalled();
  });

  it("says when no provider is ready and shows why a project could not be opened", async () => {
    const props = tour({ onAddProject: vi.fn(async () => Promise.reject(new Error("The folder is gone."))) });
    step("Ready");
    expect(screen.getByText("Almost there")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Done" }).className).not.toContain("primary");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open a project" })));
    expect(screen.getByRole("alert").textContent).toBe("Couldn’t open a project. The folder is gone.");
    expect(props.onComplete).not.toHaveBeenCalled();
  });

  it("completes when a project was added, and is all set with a ready provider", async () => {
    const props = tour({ facts: { ...nothingReady, openrouterKey: true } });
    step("Ready");
    expect(screen.getByText("All set")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Done" }).className).toContain("primary");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open a project" })));
    expect(props.onComplete).toHaveBeenCalledTimes(1);
  });

  it("heads each step with its own picture, which follows the providers, the previewed theme and the readiness", () => {
    tour({ facts: { ...nothingReady, claude: { available: true, loggedIn: true, billing: "subscription" }, openrouterKey: true } });
    const picture = () => document.querySelector(".onboarding-illustration")!;
    expect(picture().getAttribute("data-illustration")).toBe("connect");
    expect(picture().getAttribute("aria-hidden")).toBe("true");
    // OpenAI, Claude, Cursor, OpenRouter, LM Studio.
    expect([...picture().querySelectorAll("[data-state]")].map((node) => node.getAttribute("data-state"))).toEqual(["install", "ready", "checking", "ready", "connect"]);
    for (const [title, id] of [["Projects", "projects"], ["Direct the work", "direct"], ["Make it yours", "personalize"], ["Ready", "ready"]]) {
      step(title);
      expect(document.querySelectorAll(".onboarding-illustration")).toHaveLength(1);
      expect(picture().getAttribute("data-illustration")).toBe(id);
    }
    expect(picture().querySelector("[data-ready]")!.getAttribute("data-ready")).toBe("true");
    step("Make it yours");
    const windowColour = () => (picture().querySelector(".ill-window") as SVGElement).style.fill;
    expect(windowColour()).toBe("#212226");
    fireEvent.click(screen.getByRole("radio", { name: /Atari/ }));
    expect(windowColour()).toBe("#e2d3b7");
    fireEvent.click(screen.getByRole("radio", { name: "Monospace" }));
    expect((picture().querySelector(".ill-letters") as SVGElement).style.fontFamily).toMatch(/mono/i);
  });

  it("shows the set-up as not finished while no provider is ready", () => {
    tour();
    step("Ready");
    expect(document.querySelector(".onboarding-illustration [data-ready]")!.getAttribute("data-ready")).toBe("false");
  });
});
