// End-to-end journey of the usage ledger in the real window, with the real Claude Zedi behind
// the loopback Messages API stand-in, the real codex behind the stand-in of the hosted services
// (through the application's OpenRouter relay) and the providers' pricing documents behind the
// pricing stand-in, on a private keyring. After start, Settings › Model pricing lists the OpenAI
// and Anthropic rates the documents served, verified. A Claude chat in a project asks for an
// answer whose usage the stand-in sets; Thread tools → Usage shows its API-equivalent cost,
// computed here from the stand-in's usage log and the official rate served for the model it was
// asked for, as an "Estimate", with the cumulative tokens. An OpenRouter chat in another project
// does the same at the rate OpenRouter's catalogue lists, and the charge OpenRouter reported
// leaves the estimate alone. A refresh with the Anthropic document broken says that some sources
// could not be checked and keeps the rates. The page fetched the maker's catalogue through its test
// proxy and keeps it when a refresh finds it broken. After a restart both threads show the same figures,
// and the stored ledger counted every answer once. The catalogue then publishes the Claude
// thread's model at another rate in force since before the turn: "Refresh prices" reprices the
// past usage in Settings › Usage › Local usage by the correction computed here, and after a restart a
// second refresh changes nothing more. Compact on the OpenRouter thread has the app server
// compact it. A third Claude chat's answer comes from a model only the maker's catalogue
// prices (the stand-in says which model served it): the thread shows the catalogue's price;
// a second answer from a model no source prices leaves a partial estimate that names its
// unpriced tokens, each answer counted once. Screenshots in both schemes go to the artefact folder.
// Usage: node usage_ledger_e2e.mjs <application> <claude> <codex> <messages stand-in> <responses stand-in> <pricing stand-in> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor, waitUntil } from "./harness.mjs";
import { chooseProvider, claudeEnvironment, openDockTab, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { responsesUsage, saveOpenRouterKey, startResponsesStandIn } from "./openrouter_real.mjs";
import { click, find, openSettingsPane, saveSchemes, textOf, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, codex, standIn, responsesStandIn, pricingStandIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !codex || !standIn || !responsesStandIn || !pricingStandIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: usage_ledger_e2e.mjs <application> <claude> <codex> <messages stand-in> <responses stand-in> <pricing stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("usage_ledger_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
for (const peer of [claude, codex]) {
  if (!existsSync(peer)) {
    console.error(`the real peer is missing at ${peer} (run scripts/setup.sh)`);
    process.exit(1);
  }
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
const orchard = join(home, "projects", "orchard");
mkdirSync(orchard, { recursive: true });
// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-usage-tmp-"));
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const { server: responsesServer, endpoints: responses } = await startResponsesStandIn(responsesStandIn, join(home, "responses-stand-in"));
const PROMPT = "USAGE:200/800/0/100 Say hi";
const CODEX_PROMPT = "Greet the orchard USAGE:1000/800/100";
const openrouterKey = `sk-or-v1-e2e${Date.now().toString(36)}${Math.random().toString(36).slice(2)}usage`;
// What the stand-in's OpenRouter catalogue lists for its compact model, per million tokens:
// input, cache read, output.
const OPENROUTER_RATE = [4, 0.4, 20];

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
// The maker's catalogue: a Claude model no pricing document lists.
const CATALOGUE_MODEL = "claude:claude-quill-6";
fixtures.catalog = JSON.stringify({
  schemaVersion: 1, updatedAt: new Date().toISOString(),
  models: { [CATALOGUE_MODEL]: { inputPerMillion: 6, cachedInputPerMillion: 0.6, cacheWriteInputPerMillion: 7.5, outputPerMillion: 30, asOf: new Date().toISOString().slice(0, 10) } },
});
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

/** The OpenRouter thread's answers as the stand-in logged them (helper answers apart). */
const openRouterAnswers = () => responsesUsage(responses).filter((entry) => entry.host === "openrouter.ai" && !entry.structured);

function expectedCodex() {
  const [input, read, output] = OPENROUTER_RATE;
  let cost = 0;
  let inputTokens = 0;
  let outputTokens = 0;
  for (const { usage } of openRouterAnswers()) {
    const cached = usage.input_tokens_details.cached_tokens;
    cost += ((usage.input_tokens - cached) * input + cached * read + usage.output_tokens * output) / 1e6;
    inputTokens += usage.input_tokens;
    outputTokens += usage.output_tokens;
  }
  return { cost: `≈ ${shownCost(cost)}`, input: inputTokens.toLocaleString("en-US"), output: outputTokens.toLocaleString("en-US") };
}

// The core trusts both stand-ins' CAs, one bundle.
const servicesCa = join(home, "services-ca.pem");
writeFileSync(servicesCa, readFileSync(pricing.ca, "utf8") + readFileSync(responses.ca, "utf8"));
const environment = () => {
  const values = appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", IS_SANDBOX: "1", ...claudeEnvironment(claude, endpoints),
    // The private bus with the keyring; the harness turns the session bus off otherwise.
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
    // Test builds only: the pricing documents' hosts reach the pricing stand-in, and OpenRouter's
    // the stand-in of the hosted services, trusting their CAs.
    TAVRIN_TEST_SERVICES_CONNECT_TO: [
      ...["developers.openai.com", "platform.claude.com", "cursor.com"].map((host) => `${host}:443:127.0.0.1:${pricing.port}`),
      `openrouter.ai:443:127.0.0.1:${responses.port}`,
    ].join(","),
    TAVRIN_TEST_SERVICES_CA: servicesCa,
    // Test builds only: the page's own fetch of the maker's catalogue goes through the pricing
    // stand-in's proxy, which tunnels the catalogue's host alone; its leaf is accepted for it.
    TAVRIN_TEST_PAGE_PROXY: `http://127.0.0.1:${pricing.proxyPort}`,
    TAVRIN_TEST_PAGE_CERTIFICATE: pricing.leaf,
    // The documents and the relay's requests go directly, not through Claude Zedi's proxy.
    NO_PROXY: "127.0.0.1,localhost,developers.openai.com,platform.claude.com,cursor.com,openrouter.ai",
  });
  delete values.OPENROUTER_API_KEY;
  delete values.OPENAI_API_KEY;
  return values;
};

const pricingRequests = () => readFileSync(pricing.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
const storedCatalogue = async (driver) => {
  const stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.modelPricingCatalog" });`);
  return typeof stored === "string" ? JSON.parse(stored) : stored;
};

const settingsOpen = (driver) => driver.run(`return document.querySelector(".settings-window") !== null;`);

async function openPricing(driver) {
  if (!(await settingsOpen(driver))) await click(driver, ".sidebar-settings");
  await waitFor(async () => ((await settingsOpen(driver)) ? true : undefined), 60000, "the settings window");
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

const storedLedger = async (driver) => {
  const stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.usageLedger" });`);
  return (typeof stored === "string" ? JSON.parse(stored) : stored) ?? {};
};

/** Local usage's All time figure, in dollars. */
async function allTimeCost(driver) {
  await openSettingsPane(driver, "Usage");
  await waitText(driver, ".usage-pane .settings-section-title", "Local usage", 15000);
  await click(driver, ".usage-ranges .settings-button", "All time");
  const text = await waitFor(async () => (await textOf(driver, "[data-usage-total-cost]"))[0] || undefined, 15000, "the all-time cost");
  return Number(text.replace(/[^0-9.]/g, ""));
}

/** Every answer of the Messages stand-in, the helpers' too. */
const allAnswers = () => readFileSync(endpoints.usageLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
// The catalogue's later rate of the Claude thread's model: input, cache read, cache write, output.
const REPRICED_RATE = [5, 0.5, 6.25, 25];
let repricedCorrection = null;

let driver;
let seen = null;
let seenCodex = null;
let claudeThread = null;
let codexThread = null;
const openThread = () => driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);

/** After a restart: the project, then its thread, then Thread tools → Usage. */
async function reopenUsage(projectName, threadId) {
  await click(driver, ".project-row .sidebar-row-main", projectName);
  await click(driver, `.thread-row[data-thread-id='${threadId}'] .sidebar-row-main`);
  await waitFor(async () => ((await openThread()) === threadId ? true : undefined), 15000, `thread ${threadId} open`);
  await openDockTab(driver, "Usage", "Thread usage");
}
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
    await waitFor(async () => ((await storedCatalogue(driver))?.models?.[CATALOGUE_MODEL] ? true : undefined), 30000, "the maker's catalogue stored");
    const fetched = pricingRequests().filter((entry) => entry.host === "raw.githubusercontent.com");
    expectTrue(fetched.length >= 1 && fetched.every((entry) => /[?&]brenvolt=\d+$/.test(entry.url) && entry.origin !== null), "the page fetched the catalogue across origins, uncached");
    expectTrue(pricingRequests().some((entry) => entry.method === "CONNECT" && entry.routed), "through the page's proxy");
    await saveSchemes(driver, shared, artifacts, "model-pricing");
    await closeSettings(driver);
  });

  await check("a Claude turn's tokens and API-equivalent cost show in Thread tools → Usage", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "ledger");
    await chooseProvider(driver, "claude");
    await typeInto(driver, "textarea[aria-label=Message]", `${PROMPT}\uE007`);
    // The status reads Ready before the turn starts too: the stand-in's answer comes first.
    await waitFor(() => (existsSync(endpoints.usageLog) && answered().length >= 1 ? true : undefined), 90000, "the stand-in's answer");
    await waitStatus(driver, "Ready", 90000);
    await find(driver, ".tl-message", "Hello from the stand-in.");
    await openDockTab(driver, "Usage", "Thread usage");
    seen = expected();
    expectTrue(answered().length >= 1, "the stand-in answered the thread");
    await expectFigures(driver, seen);
    await waitText(driver, ".usage-tab .git-note", "Comparison at API rates for this conversation. Subscription payments are separate.");
    // Claude compacts its own context: the tab says so instead of offering Compact, and asks
    // Claude Zedi for its context summary of the finished turn.
    await waitText(driver, ".usage-tab .git-note", "Claude manages its own context compaction.");
    expectEqual(await driver.run(`return [...document.querySelectorAll(".usage-tab button")].some((button) => button.textContent === "Compact");`), false, "no Compact for a Claude thread");
    await waitFor(async () => ((await textOf(driver, "[data-claude-context]"))[0] ? true : undefined), 15000, "Claude Zedi's answer on the turn's context");
    // Request details: what the next request goes out with.
    const model = canonical(answered().at(-1).model);
    expectEqual(await driver.run(`return document.querySelector("[data-request-detail='Model']")?.textContent ?? null;`), model, "the request's model");
    expectTrue(/^Tavrin Zedi internal · [\d,]+ chars$/.test(await driver.run(`return document.querySelector("[data-request-detail='Developer instruction']")?.textContent ?? "";`)), "the developer instruction's length");
    await saveSchemes(driver, shared, artifacts, "usage-tab");
    claudeThread = await openThread();
  });

  await check("an OpenRouter chat is priced at the catalogue's rate, apart from the charge OpenRouter reported", async () => {
    await saveOpenRouterKey(driver, openrouterKey, "Stand-in: Compact");
    appendFileSync(queue, JSON.stringify(orchard) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "orchard");
    await chooseProvider(driver, "openrouter");
    await typeInto(driver, "textarea[aria-label=Message]", `${CODEX_PROMPT}\uE007`);
    // The status reads Ready before the turn starts too: the stand-in's answer comes first.
    await waitFor(() => (openRouterAnswers().length >= 1 ? true : undefined), 90000, "the stand-in's OpenRouter answer");
    await waitStatus(driver, "Ready", 90000);
    await find(driver, ".tl-message", "from the stand-in.");
    await openDockTab(driver, "Usage", "Thread usage");
    seenCodex = expectedCodex();
    expectEqual(openRouterAnswers().map(({ usage }) => [usage.input_tokens, usage.input_tokens_details.cached_tokens, usage.output_tokens]), [[1000, 800, 100]], "the answer's usage");
    expectEqual(seenCodex.cost, "≈ $0.0031", "the catalogue's price of 1,000 input (800 cached) and 100 output");
    expectTrue(openRouterAnswers().every(({ usage }) => usage.cost > 0.005), "OpenRouter reported a charge above the estimate");
    await expectFigures(driver, seenCodex);
    await saveSchemes(driver, shared, artifacts, "usage-tab-openrouter");
    codexThread = await openThread();
  });

  await check("a refresh with the Anthropic document and the catalogue broken says so and keeps their rates", async () => {
    const catalogueBefore = await storedCatalogue(driver);
    writeFileSync(join(pricingFolder, "broken-anthropic"), "");
    writeFileSync(join(pricingFolder, "broken-catalog"), "");
    await openPricing(driver);
    await click(driver, ".pricing-pane .settings-button", "Refresh prices");
    await waitText(driver, ".pricing-pane", "Some pricing sources could not be checked", 30000);
    await waitText(driver, ".pricing-state[data-source='anthropic']", "Showing saved rates.");
    expectTrue((await listedRow(driver, "Claude Fable 5")) !== null, "the Anthropic rates are kept");
    const served = pricingRequests();
    expectTrue(served.some((entry) => entry.host === "platform.claude.com" && entry.served === "broken"), "the broken document was asked for");
    await waitText(driver, ".pricing-catalog-state", "Could not refresh pricing. Last known rates remain in use.");
    expectTrue(pricingRequests().some((entry) => entry.host === "raw.githubusercontent.com" && entry.served === "broken"), "the broken catalogue was asked for");
    expectEqual(await storedCatalogue(driver), catalogueBefore, "the stored catalogue");
    // The Anthropic document stays broken for the next step: its rates were last seen before the turn.
    rmSync(join(pricingFolder, "broken-catalog"));
    await closeSettings(driver);
  });

  await check("the catalogue publishes the Claude model's rate in force before the turn: Refresh prices reprices past usage by the computed correction", async () => {
    const model = canonical(answered().at(-1).model);
    const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10);
    const before = await allTimeCost(driver);
    const catalogue = JSON.parse(fixtures.catalog);
    catalogue.updatedAt = new Date().toISOString();
    const [input, read, write, output] = REPRICED_RATE;
    catalogue.models[`claude:${model}`] = { inputPerMillion: input, cachedInputPerMillion: read, cacheWriteInputPerMillion: write, outputPerMillion: output, asOf: day(0), effectiveFrom: day(-1) };
    fixtures.catalog = JSON.stringify(catalogue);
    writeFileSync(join(pricingFolder, "fixtures.json"), JSON.stringify(fixtures));
    await openPricing(driver);
    await click(driver, ".pricing-pane .settings-button", "Refresh prices");
    await waitFor(async () => ((await storedCatalogue(driver))?.models?.[`claude:${model}`] ? true : undefined), 30000, "the new catalogue stored");
    await openSettingsPane(driver, "Usage");
    await waitText(driver, ".usage-repriced", "using historical rate evidence", 30000);
    // Every request of that model (helper requests too) at the new rate less the rate it was priced at.
    const old = RATES[model];
    const correction = allAnswers().filter((entry) => canonical(entry.model) === model).reduce((sum, { usage }) => sum
      + (usage.input_tokens * (input - old[0]) + usage.cache_read_input_tokens * (read - old[1]) + usage.cache_creation_input_tokens * (write - old[2]) + usage.output_tokens * (output - old[3])) / 1e6, 0);
    expectTrue(correction !== 0, "the new rate differs");
    const recorded = (await storedLedger(driver))["brenvolt:pricing-corrections"];
    expectTrue(recorded && Math.abs(recorded.corrections.claude.cost - correction) < 1e-9, `the ledger's correction (${recorded?.corrections?.claude?.cost}) against the computed ${correction}`);
    expectTrue(Object.keys(recorded.appliedCorrectionIds ?? []).length >= 1 && recorded.appliedCorrectionIds.every((id) => /^[^:]+:\d+:[0-9a-z]+$/.test(id)), `the correction ids ${JSON.stringify(recorded.appliedCorrectionIds)}`);
    const after = await allTimeCost(driver);
    expectTrue(Math.abs(after - before - correction) <= (after < 0.01 ? 0.00015 : 0.006), `All time moved from ${before} to ${after}, by the correction ${correction}`);
    repricedCorrection = recorded.corrections.claude.cost;
    await saveSchemes(driver, shared, artifacts, "local-usage-repriced");
    rmSync(join(pricingFolder, "broken-anthropic"));
    await closeSettings(driver);
  });

  await check("after a restart both threads show the same figures, and every answer was counted once", async () => {
    // Quit at once, as a user would: the close waits for the ledger's pending write.
    await driver.close();
    driver = await startApp();
    await reopenUsage("ledger", claudeThread);
    expectEqual(expected(), seen, "the Messages stand-in answered nothing more");
    await expectFigures(driver, seen);
    await reopenUsage("orchard", codexThread);
    expectEqual(expectedCodex(), seenCodex, "the OpenRouter stand-in answered nothing more");
    await expectFigures(driver, seenCodex);
    const stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.usageLedger" });`);
    const all = Object.values(typeof stored === "string" ? JSON.parse(stored) : stored ?? {});
    const entries = all.filter((entry) => !entry.kind && entry.threadId !== "brenvolt:archived-usage");
    const loggedInput = answered().reduce((sum, { usage }) => sum + usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens, 0);
    expectEqual(entries.map((entry) => entry.provider).sort(), ["claude", "openrouter"], "one Claude and one OpenRouter thread in the ledger");
    expectEqual(entries.find((entry) => entry.provider === "claude").usage.inputTokens, loggedInput, "the Claude thread's input against the stand-in's log");
    const codexInput = openRouterAnswers().reduce((sum, { usage }) => sum + usage.input_tokens, 0);
    expectEqual(entries.find((entry) => entry.provider === "openrouter").usage.inputTokens, codexInput, "the OpenRouter thread's input against the stand-in's log");
    const charges = all.find((entry) => entry.kind === "openrouter-charge");
    const charged = responsesUsage(responses).filter((entry) => entry.host === "openrouter.ai").reduce((sum, { usage }) => sum + (usage.cost ?? 0), 0);
    expectTrue(charges && Math.abs(charges.reportedCost - charged) < 1e-9, `the captured charges (${charges?.reportedCost}) against the stand-in's (${charged})`);
    const costs = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.costLedger" });`);
    const rows = typeof costs === "string" ? JSON.parse(costs) : costs ?? [];
    expectEqual(rows.map((row) => [row.threadId, Number(row.cost.toFixed(8))]), [[codexThread, 0.00312]], "the cost ledger's row of the OpenRouter turn");
  });

  await check("after the restart a second refresh of the prices changes nothing more", async () => {
    await openPricing(driver);
    await click(driver, ".pricing-pane .settings-button", "Refresh prices");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".pricing-pane .settings-button")].find((button) => button.textContent.includes("Refresh prices"))?.disabled === false;`)) ? true : undefined), 30000, "the refresh done");
    // Repricing follows a burst of price changes 1.5 s after its last change, which the refresh
    // made before it was done: once that moment passed, the page's timer for it has fired before
    // a timer set after it, and what it stored is written out.
    await waitUntil(Date.now() + 1500, "the moment the repricing is due");
    await driver.run(`await new Promise((r) => setTimeout(r, 0)); const shared = await import(args[0]); await shared.flushStoredWrites(); return true;`, shared);
    const recorded = (await storedLedger(driver))["brenvolt:pricing-corrections"];
    expectEqual(recorded?.corrections?.claude?.cost, repricedCorrection, "the ledger's correction");
    await openSettingsPane(driver, "Usage");
    await waitText(driver, ".usage-pane .settings-section-title", "Local usage", 15000);
    expectEqual((await textOf(driver, ".usage-repriced")).length, 0, "no repricing line");
    await closeSettings(driver);
    await reopenUsage("orchard", codexThread);
  });

  await check("Compact on the OpenRouter thread has the app server compact its context", async () => {
    const before = responsesUsage(responses).filter((entry) => entry.host === "openrouter.ai").length;
    await click(driver, ".usage-tab .toolbar-button", "Compact");
    await waitFor(async () => ((await textOf(driver, ".usage-tab [role=status]"))[0] ? true : undefined), 30000, "the compaction's status");
    expectEqual((await textOf(driver, ".usage-tab [role=status]"))[0], "Working", "the compaction was accepted");
    await waitFor(async () => (responsesUsage(responses).filter((entry) => entry.host === "openrouter.ai").length > before ? true : undefined), 60000, "the compaction's request to the model");
    await waitStatus(driver, "Ready", 90000);
  });

  await check("an answer from a Claude model only the maker's catalogue prices is priced at the catalogue's rate; one from a model no source prices leaves a partial estimate", async () => {
    // The service says which model served each answer: the thread is priced as that model.
    const meadow = join(home, "projects", "meadow");
    mkdirSync(meadow, { recursive: true });
    // The restarted application takes its dialogs' answers from the queue's first line again.
    writeFileSync(queue, JSON.stringify(meadow) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "meadow");
    await chooseProvider(driver, "claude");
    const from = answered().length;
    const catalogueModel = CATALOGUE_MODEL.slice("claude:".length);
    await typeInto(driver, "textarea[aria-label=Message]", `USAGE:300/100/0/40 SERVED_MODEL:${catalogueModel} Say hi to the meadow\uE007`);
    await waitFor(() => (answered().length > from ? true : undefined), 90000, "the stand-in's answer");
    await waitStatus(driver, "Ready", 90000);
    await find(driver, ".tl-message", "Hello from the stand-in.");
    const first = answered().slice(from);
    expectTrue(first.length >= 1 && first.every((entry) => entry.model === catalogueModel), `the answers served as ${catalogueModel}`);
    const { inputPerMillion, cachedInputPerMillion, cacheWriteInputPerMillion, outputPerMillion } = JSON.parse(fixtures.catalog).models[CATALOGUE_MODEL];
    const cost = first.reduce((sum, { usage }) => sum + (usage.input_tokens * inputPerMillion + usage.cache_read_input_tokens * cachedInputPerMillion
      + usage.cache_creation_input_tokens * cacheWriteInputPerMillion + usage.output_tokens * outputPerMillion) / 1e6, 0);
    await openDockTab(driver, "Usage", "Thread usage");
    const thread = await openThread();
    let shown = null;
    let entry = null;
    await waitFor(async () => {
      shown = (await textOf(driver, "[data-usage-cost]"))[0] ?? null;
      if (shown === `≈ ${shownCost(cost)}`) return true;
      entry = (await storedLedger(driver))[thread];
      return undefined;
    }, 30000, () => `the catalogue's price ≈ ${shownCost(cost)} (shown ${shown}; the thread's ledger entry ${JSON.stringify(entry)})`);
    await waitText(driver, ".usage-badge", "Estimate");
    expectEqual((await textOf(driver, ".usage-badge"))[0], "Estimate", "the badge of the catalogue-priced answer");
    const unknownModel = "claude-nameless-1";
    const more = answered().length;
    await typeInto(driver, "textarea[aria-label=Message]", `USAGE:500/0/0/60 SERVED_MODEL:${unknownModel} Say more\uE007`);
    await waitStatus(driver, "Ready", 90000);
    await waitFor(async () => (answered().length > more ? true : undefined), 30000, "the second answer");
    const second = answered().slice(more);
    expectTrue(second.every((entry) => entry.model === unknownModel), `the answers served as ${unknownModel}`);
    const unpriced = second.reduce((sum, { usage }) => sum + usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens + usage.output_tokens, 0);
    await waitText(driver, ".usage-badge", "Partial estimate", 30000);
    expectEqual((await textOf(driver, "[data-usage-cost]"))[0], `≈ ${shownCost(cost)}`, "the estimate, without the unpriced answer");
    await waitText(driver, ".usage-coverage", `${unpriced.toLocaleString("en-US")} recorded tokens have no price and are excluded from the estimate.`);
    // Each answer counted once, though the result names the model asked for and not the one that answered.
    const served = [...first, ...second];
    expectEqual(await figure(driver, "Input"), served.reduce((sum, { usage }) => sum + usage.input_tokens + usage.cache_read_input_tokens + usage.cache_creation_input_tokens, 0).toLocaleString("en-US"), "cumulative input");
    expectEqual(await figure(driver, "Output"), served.reduce((sum, { usage }) => sum + usage.output_tokens, 0).toLocaleString("en-US"), "cumulative output");
    await saveSchemes(driver, shared, artifacts, "usage-tab-partial");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  responsesServer.kill();
  pricingServer.kill();
}

await removeHome(home);
await removeHome(appTemp);
finish();
