// End-to-end journey of the usage ledger in the real window, with the real Claude Zedi behind
// the loopback Messages API stand-in and the providers' pricing documents behind the pricing
// stand-in. After start, Settings › Model pricing lists the OpenAI and Anthropic rates the
// documents served, verified. A Claude chat in a project asks for an answer whose usage the
// stand-in sets; Thread tools → Usage shows its API-equivalent cost, computed here from the
// stand-in's usage log and the official rate served for the model it was asked for, as an
// "Estimate", with the cumulative tokens. A refresh with the Anthropic document broken says
// that some sources could not be checked and keeps the rates. After a restart the same thread
// shows the same figures, and the stored ledger counted every answer once. Screenshots in both
// schemes go to the artefact folder.
// Usage: node usage_ledger_e2e.mjs <application> <claude> <stand-in script> <pricing stand-in script> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { chooseProvider, claudeEnvironment, openDockTab, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { click, find, saveSchemes, textOf, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, standIn, pricingStandIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !standIn || !pricingStandIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: usage_ledger_e2e.mjs <application> <claude> <stand-in script> <pricing stand-in script> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "usage-ledger");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-usage-"));
signInClaude(home);
const project = join(home, "projects", "ledger");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "README.md"), "A project for the usage journey.\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const PROMPT = "USAGE:200/800/0/100 Say hi";

// The official rates the pricing documents serve (dollars per million: input, cache read,
// cache write, one-hour write, output), unlike the built-in ones so that the estimate shows
// which it used.
const ANTHROPIC_RATES = {
  "Claude Fable 5": [8, 0.8, 10, 16, 40],
  "Claude Opus 5.5": [3, 0.3, 3.75, 6, 15],
  "Claude Sonnet 5": [2, 0.2, 2.5, 4, 10],
  "Claude Haiku 4.5": [1, 0.1, 1.25, 2, 5],
};
const OPENAI_RATES = { "gpt-5.6-sol": [4, 0.4, 5, 20], "gpt-6-sol": [2, 0.2, 2.5, 10] };
const cell = (value) => `$${value}`;
const fixtures = {
  anthropic: "# Pricing\n\n## Model pricing\n\nThe following table shows pricing for all Claude models:\n\n"
    + "| Model | Base Input Tokens | 5m Cache Writes | 1h Cache Writes | Cache Hits & Refreshes | Output Tokens |\n|---|---|---|---|---|---|\n"
    + Object.entries(ANTHROPIC_RATES).map(([name, [input, read, write, hour, output]]) => `| ${name} | ${cell(input)} / MTok | ${cell(write)} / MTok | ${cell(hour)} / MTok | ${cell(read)} / MTok | ${cell(output)} / MTok |`).join("\n") + "\n",
  openai: "# Pricing\n\n### Standard pricing data\n\n"
    + "| Model | Short context Input | Short context Cached input | Short context Cache writes | Short context Output | Long context Input | Long context Cached input | Long context Cache writes | Long context Output |\n|---|---|---|---|---|---|---|---|---|\n"
    + Object.entries(OPENAI_RATES).map(([model, rates]) => `| ${model} | ${rates.map(cell).join(" | ")} | - | - | - | - |`).join("\n") + "\n",
  cursor: "### Model pricing\n\n| Model | Provider | Input | Cache write | Cache read | Output | Notes |\n|---|---|---|---|---|---|---|\n| Composer | Cursor | $1.25 | - | $0.125 | $10 | |\n",
};
const RATES = Object.fromEntries(Object.entries(ANTHROPIC_RATES).map(([name, [input, read, write, , output]]) => [
  `claude-${name.slice("Claude ".length).toLowerCase().replace(/ /g, "-").replace(".", "-")}`, [input, read, write, output],
]));
const pricingFolder = join(home, "pricing-stand-in");
mkdirSync(pricingFolder, { recursive: true });
writeFileSync(join(pricingFolder, "fixtures.json"), JSON.stringify(fixtures));
const pricingServer = spawn(process.execPath, [pricingStandIn, pricingFolder, join(pricingFolder, "fixtures.json")], { stdio: ["ignore", "pipe", "inherit"] });
const pricing = await new Promise((resolve, reject) => {
  createInterface({ input: pricingServer.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  pricingServer.once("exit", (code) => reject(new Error(`the pricing stand-in exited with ${code}`)));
});
const canonical = (model) => model.toLowerCase().replace(/\[[^\]]*\]$/, "").replace(/[-@]\d{8}$/, "");
const shownCost = (dollars) => (dollars <= 0 ? "$0.00" : dollars >= 0.01 ? `$${dollars.toFixed(2)}` : `$${dollars.toFixed(4)}`);

/** The thread's answers as the stand-in logged them: the usage each reported. */
function answered() {
  return readFileSync(endpoints.usageLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => !entry.structured);
}

function expected() {
  let cost = 0;
  let input = 0;
  let output = 0;
  for (const { model, usage } of answered()) {
    const rate = RATES[canonical(model)];
    if (!rate) throw new Error(`the stand-in was asked for ${model}, which has no list rate here`);
    cost += (usage.input_tokens * rate[0] + usage.cache_read_input_tokens * rate[1] + usage.cache_creation_input_tokens * rate[2] + usage.output_tokens * rate[3]) / 1e6;
    input += usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens;
    output += usage.output_tokens;
  }
  return { cost: `≈ ${shownCost(cost)}`, input: input.toLocaleString("en-US"), output: output.toLocaleString("en-US") };
}

const environment = () => appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", IS_SANDBOX: "1", ...claudeEnvironment(claude, endpoints),
  // Test builds only: the pricing documents' hosts reach the pricing stand-in, trusting its CA.
  TAVRIN_TEST_SERVICES_CONNECT_TO: ["developers.openai.com", "platform.claude.com", "cursor.com"].map((host) => `${host}:443:127.0.0.1:${pricing.port}`).join(","),
  TAVRIN_TEST_SERVICES_CA: pricing.ca,
  // The documents are fetched directly, not through Claude Zedi's proxy.
  NO_PROXY: "127.0.0.1,localhost,developers.openai.com,platform.claude.com,cursor.com",
});

const settingsOpen = (driver) => driver.run(`return document.querySelector(".settings-window") !== null;`);

async function openPricing(driver) {
  if (!(await settingsOpen(driver))) await click(driver, ".sidebar-settings");
  await waitFor(async () => ((await settingsOpen(driver)) ? true : undefined), 15000, "the settings window");
  await click(driver, ".settings-nav-item", "Model pricing");
  await waitText(driver, ".settings-pane-title", "Model pricing");
}

async function closeSettings(driver) {
  await click(driver, ".settings-close");
  await waitFor(async () => ((await settingsOpen(driver)) ? undefined : true), 15000, "the settings window closed");
}

/** The rates a listing row shows: input, cached input, cache write, output. */
const listedRow = (driver, model) => driver.run(`return [...document.querySelectorAll(".pricing-table tbody tr")].find((row) => row.querySelector("th")?.textContent === args[0])?.textContent ?? null;`, model);

async function startApp() {
  const started = await Driver.start(environment());
  await started.open(app);
  await started.setTimeouts(60000);
  expectEqual(await started.run(waitReady), true, "start-up state");
  return started;
}

const figure = async (driver, label) => (await driver.run(`return document.querySelector(".usage-card[aria-label='Cumulative tokens'] [data-usage-figure='${label}']")?.textContent ?? null;`));

async function expectFigures(driver, wanted) {
  await waitText(driver, "[data-usage-cost]", wanted.cost, 30000);
  await waitText(driver, ".usage-badge", "Estimate");
  expectEqual((await textOf(driver, ".usage-badge"))[0], "Estimate", "the badge");
  expectEqual(await figure(driver, "Input"), wanted.input, "cumulative input");
  expectEqual(await figure(driver, "Output"), wanted.output, "cumulative output");
}

let driver;
let seen = null;
try {
  driver = await startApp();
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  await check("after start, Model pricing lists the OpenAI and Anthropic rates the documents served, verified", async () => {
    await openPricing(driver);
    let states = [];
    await waitFor(async () => {
      states = await textOf(driver, ".pricing-state");
      return (await driver.run(`return [...document.querySelectorAll(".pricing-state")].every((line) => line.dataset.verified === "true") && document.querySelectorAll(".pricing-state").length === 2;`)) ? true : undefined;
    }, 60000, () => `both sources verified (they read ${JSON.stringify(states)})`);
    await waitText(driver, ".pricing-state[data-source='anthropic']", "Verified");
    const [input, read, write, , output] = ANTHROPIC_RATES["Claude Fable 5"];
    expectEqual(await listedRow(driver, "Claude Fable 5"), `Claude Fable 5${[input, read, write, output].map(cell).join("")}`, "the Claude Fable 5 row");
    expectEqual(await listedRow(driver, "gpt-5.6-sol"), `gpt-5.6-sol${OPENAI_RATES["gpt-5.6-sol"].map(cell).join("")}`, "the gpt-5.6-sol row");
    await saveSchemes(driver, shared, artifacts, "model-pricing");
    await closeSettings(driver);
  });

  await check("a Claude turn's tokens and API-equivalent cost show in Thread tools → Usage", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "ledger");
    await chooseProvider(driver, "claude");
    await typeInto(driver, "textarea[aria-label=Message]", `${PROMPT}\uE007`);
    await waitStatus(driver, "Ready", 90000);
    await find(driver, ".tl-message", "Hello from the stand-in.");
    await openDockTab(driver, "Usage", "Thread usage");
    seen = expected();
    expectTrue(answered().length >= 1, "the stand-in answered the thread");
    await expectFigures(driver, seen);
    await waitText(driver, ".usage-tab .git-note", "Comparison at API rates for this conversation. Subscription payments are separate.");
    await saveSchemes(driver, shared, artifacts, "usage-tab");
  });

  await check("a refresh with the Anthropic document broken says so and keeps its rates", async () => {
    writeFileSync(join(pricingFolder, "broken-anthropic"), "");
    await openPricing(driver);
    await click(driver, ".pricing-pane .settings-button", "Refresh prices");
    await waitText(driver, ".pricing-pane", "Some pricing sources could not be checked", 30000);
    await waitText(driver, ".pricing-state[data-source='anthropic']", "Showing saved rates.");
    expectTrue((await listedRow(driver, "Claude Fable 5")) !== null, "the Anthropic rates are kept");
    const served = readFileSync(pricing.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    expectTrue(served.some((entry) => entry.host === "platform.claude.com" && entry.served === "broken"), "the broken document was asked for");
    rmSync(join(pricingFolder, "broken-anthropic"));
    await closeSettings(driver);
  });

  await check("after a restart the thread shows the same figures, and every answer was counted once", async () => {
    // Quit at once, as a user would: the close waits for the ledger's pending write.
    await driver.close();
    driver = await startApp();
    await click(driver, ".thread-row .sidebar-row-main", "USAGE");
    await openDockTab(driver, "Usage", "Thread usage");
    expectEqual(expected(), seen, "the stand-in answered nothing more");
    await expectFigures(driver, seen);
    const stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.usageLedger" });`);
    const entries = Object.values(typeof stored === "string" ? JSON.parse(stored) : stored ?? {}).filter((entry) => !entry.kind && entry.threadId !== "brenvolt:archived-usage");
    const answers = answered();
    const loggedInput = answers.reduce((sum, { usage }) => sum + usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens, 0);
    expectEqual(entries.length, 1, "one thread in the ledger");
    expectEqual(entries[0].usage.inputTokens, loggedInput, "the ledger's input against the stand-in's log");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  pricingServer.kill();
}

await removeHome(home);
finish();
