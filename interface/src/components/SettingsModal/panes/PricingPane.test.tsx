// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { MakerCatalogue } from "../../../features/usage/makerCatalogue";
import { OfficialPriceChecks, type PriceSource } from "../../../features/usage/officialPrices";
import { PricingPane } from "./PricingPane";

afterEach(cleanup);

const ANTHROPIC = "The following table shows pricing for all Claude models:\n\n| Model | Base Input Tokens | 5m Cache Writes | 1h Cache Writes | Cache Hits & Refreshes | Output Tokens |\n|---|---|---|---|---|---|\n| Claude Opus 5.5 | $4 | $5 | $8 | $0.20 | $20 |\n";
const OPENAI = "### Standard pricing data\n\n| Model | Short context Input | Short context Cached input | Short context Cache writes | Short context Output | Long context Input | Long context Cached input | Long context Cache writes | Long context Output |\n|---|---|---|---|---|---|---|---|---|\n| gpt-5.6-sol | $4 | $0.40 | $5 | $20 | - | - | - | - |\n";

function checks(documents: Partial<Record<PriceSource, string>>) {
  let stored: string | null = null;
  return new OfficialPriceChecks({
    readText: () => stored,
    write: (value) => void (stored = JSON.stringify(value)),
    fetchDocument: async (source) => {
      const text = documents[source];
      if (text === undefined) throw "Claude’s pricing page returned HTTP 500.";
      return text;
    },
    now: () => Date.UTC(2026, 11, 1),
    publish: () => undefined,
  });
}

/** A catalogue whose downloads answer `status`. */
const catalogue = (status: number) => new MakerCatalogue({
  address: "https://catalogue.test/model-pricing.json", fetch: async () => new Response("{}", { status }), readText: () => null, write: () => undefined,
  now: () => 0, setTimer: () => 0, clearTimer: () => undefined, publish: () => undefined,
});

describe("Model pricing", () => {
  it("lists verified rates per source and says when a source failed, keeping its rates", async () => {
    const model = checks({ openai: OPENAI, anthropic: ANTHROPIC, cursor: "" });
    await model.refresh(true);
    const failing = catalogue(503);
    render(<PricingPane checks={model} catalogue={failing} refreshModelLists={async () => (await failing.refresh(), failing.status().error === null)} />);
    expect(screen.getByText("gpt-5.6-sol").closest("tr")?.textContent).toBe("gpt-5.6-sol$4$0.4$5$20");
    expect(screen.getByText("Claude Opus 5.5")).toBeTruthy();
    expect(document.querySelector("[data-source='anthropic']")?.getAttribute("data-verified")).toBe("true");
    await act(async () => {
      fireEvent.click(screen.getByText("Refresh prices"));
    });
    expect(screen.getByRole("alert").textContent).toBe("Some pricing sources could not be checked. The previous model lists are retained.");
    expect(screen.getByText("Could not refresh pricing. Last known rates remain in use.")).toBeTruthy();
  });

  it("shows a source never checked as such", () => {
    render(<PricingPane checks={checks({})} catalogue={catalogue(200)} />);
    expect(screen.getAllByText("Not checked yet")).toHaveLength(2);
  });
});
