// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LanguageToolsCommands, LanguageToolsSnapshot, LanguageToolStatus } from "../../../features/languageTools/model";
import { LanguageToolsSection } from "./LanguageToolsSection";

afterEach(cleanup);

const tool = (patch: Partial<LanguageToolStatus>): LanguageToolStatus => ({ id: "docker", name: "Dockerfile", languages: ["Dockerfile"], state: "missing", detail: "Install Node.js 20 or newer.", enabled: true, health: "unverified", ...patch });
const snapshot = (generation: number, tools: LanguageToolStatus[], autoInstall = true): LanguageToolsSnapshot => ({ autoInstall, generation, tools });

describe("the Language tools section", () => {
  it("lists the tools, installs one and turns automatic setup off", async () => {
    const tools = [tool({ id: "cpp", name: "C / C++ / Objective-C (clangd)", languages: ["C", "C++"], state: "available", detail: "Language server found." }), tool({}), tool({ id: "go", name: "Go (gopls)", state: "unavailable" })];
    const commands: LanguageToolsCommands = {
      snapshot: vi.fn(async () => snapshot(1, tools)),
      refresh: vi.fn(async () => snapshot(2, tools)),
      install: vi.fn(async () => snapshot(3, [tools[0], tool({ state: "installed", health: "verified" }), tools[2]])),
      setEnabled: vi.fn(async () => snapshot(4, tools)),
      setAutoInstall: vi.fn(async () => snapshot(5, tools, false)),
      listen: vi.fn(async () => () => undefined),
    };
    render(<LanguageToolsSection commands={commands} />);
    await screen.findByText("Not yet verified");
    expect(screen.getByText("C · C++")).toBeTruthy();
    expect(screen.getByText("Prerequisite needed")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Install Go (gopls)" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Available installations are shown immediately. Refresh verifies that servers can start.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install Dockerfile" })));
    await screen.findByText("Dockerfile is installed.");
    expect(commands.install).toHaveBeenCalledWith("docker");
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Automatic setup for new project threads" })));
    await screen.findByText("Automatic setup disabled.");
    await waitFor(() => expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false"));
  });
});
