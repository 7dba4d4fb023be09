// End-to-end journey of the provider quota in the thread's top bar, in the real window with the
// real Claude Zedi on a subscription behind the loopback Messages API stand-in, which sends the
// plan's limits in its answers' unified rate-limit headers and answers Claude Zedi's usage
// request, and the real codex behind the stand-in of the hosted services (OpenRouter's credits),
// on a private keyring, taken as a new user takes it:
//   - a Claude chat: the chip reads "5h <n>% left" with "Resets in …", computed here from the
//     limits the stand-in served, and its title names the plan and both windows;
//   - Settings › Usage › Provider quota display "Consumed": the chip reads "5h <n>% used";
//   - a click on the chip shows the next window (the week), and the choice is kept;
//   - an OpenRouter chat: the chip reads the credits the stand-in's account has left;
//   - Settings › Usage › "Local usage", "Today": both providers and models, the cost the two
//     threads' Thread tools → Usage show together, today's heat-map cell at its strongest, and
//     OpenRouter's captured charges counted from the stand-in's log; the Models view's rate
//     descriptions, Compare, Week and Tokens, and the pane's quota summaries;
//   - with the usage request answering 401 (Claude Zedi's own copy of its last reading aged so
//     that it asks), back on the Claude thread: the chip keeps its reading and its title says
//     "Provider usage format changed · last reading retained".
// Screenshots in both schemes go to the artefact folder.
// Usage: node usage_dashboard_e2e.mjs <application> <claude> <codex> <messages stand-in> <responses stand-in> <artifact folder> <interface build folder>
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { chooseProvider, claudeEnvironment, claudeSignedIn, openDockTab, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { saveOpenRouterKey, startResponsesStandIn } from "./openrouter_real.mjs";
import { click, find, launchWindow, openSettingsPane, saveSchemes, textOf, typeInto, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, codex, standIn, responsesStandIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !codex || !standIn || !responsesStandIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: usage_dashboard_e2e.mjs <application> <claude> <codex> <messages stand-in> <responses stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("usage_dashboard_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
for (const peer of [claude, codex]) {
  if (!existsSync(peer)) {
    console.error(`the real peer is missing at ${peer} (run scripts/setup.sh)`);
    process.exit(1);
  }
}
const artifacts = join(artifactRoot, "usage-dashboard");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-quota-"));
signInClaude(home);
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-quota-tmp-"));
const projects = { claude: join(home, "projects", "meadow"), openrouter: join(home, "projects", "orchard") };
for (const folder of Object.values(projects)) mkdirSync(folder, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const { server: responsesServer, endpoints: responses } = await startResponsesStandIn(responsesStandIn, join(home, "responses-stand-in"));
const openrouterKey = `sk-or-v1-e2e${Date.now().toString(36)}${Math.random().toString(36).slice(2)}quota`;

// The plan's limits the stand-in serves: 80 % of the five-hour window used, 30 % of the week.
const now = Math.floor(Date.now() / 1000);
const LIMITS = { fiveHour: { utilization: 0.8, resetsAt: now + 2 * 3600 + 30 * 60 }, sevenDay: { utilization: 0.3, resetsAt: now + 3 * 86400 } };
writeFileSync(join(home, "stand-in", "limits.json"), JSON.stringify(LIMITS));
const used = (window) => Math.round(window.utilization * 100);
// What the stand-in's OpenRouter account has left: its credits less its usage.
const CREDITS_LEFT = "$8.75";

const environment = () => {
  const values = appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", IS_SANDBOX: "1", ...claudeEnvironment(claude, endpoints),
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
    // Test builds only: OpenRouter's host reaches the stand-in of the hosted services.
    TAVRIN_TEST_SERVICES_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${responses.port}`,
    TAVRIN_TEST_SERVICES_CA: responses.ca,
    NO_PROXY: "127.0.0.1,localhost,openrouter.ai",
  });
  delete values.OPENROUTER_API_KEY;
  delete values.OPENAI_API_KEY;
  return values;
};

const chip = (driver) => driver.run(`const chip = document.querySelector(".quota-chip"); return chip ? { text: chip.querySelector(".quota-chip-text")?.textContent ?? null, reset: chip.querySelector(".quota-chip-reset")?.textContent ?? null, title: chip.title } : null;`);

async function waitChip(driver, text, ms = 60000) {
  let seen = null;
  await waitFor(async () => ((seen = await chip(driver))?.text === text ? true : undefined), ms, () => `the chip "${text}" (it showed ${JSON.stringify(seen)})`);
  return seen;
}

async function newChat(driver, folder, name, provider, prompt) {
  appendFileSync(queue, JSON.stringify(folder) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", name);
  await chooseProvider(driver, provider);
  await typeInto(driver, "textarea[aria-label=Message]", `${prompt}\uE007`);
  await waitStatus(driver, "Ready", 90000);
}

async function chooseDisplay(driver, label) {
  await openSettingsPane(driver, "Usage");
  await click(driver, ".settings-choice", label);
  await click(driver, ".settings-footer .settings-button", "Save settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}

let driver;
try {
  driver = await launchWindow(Driver, app, environment());
  await driver.setTimeouts(60000);
  await claudeSignedIn(driver);

  await check("a Claude chat on the subscription: the top bar shows what is left of the five-hour window and when it resets", async () => {
    await newChat(driver, projects.claude, "meadow", "claude", "Say hello to the meadow");
    await find(driver, ".tl-message", "from the stand-in.");
    const shown = await waitChip(driver, `5h ${100 - used(LIMITS.fiveHour)}% left`);
    expectTrue(/^Resets in (\d+h )?\d+m$/.test(shown.reset ?? ""), `the reset text (${shown.reset})`);
    const [hours, minutes] = /^Resets in (?:(\d+)h )?(\d+)m$/.exec(shown.reset).slice(1).map((part) => Number(part ?? 0));
    const left = LIMITS.fiveHour.resetsAt - Date.now() / 1000;
    expectTrue(Math.abs(hours * 3600 + minutes * 60 - left) <= 180, `"${shown.reset}" against the ${Math.round(left)} s the stand-in's reset lies ahead`);
    // The turn's own limits may come before the usage request's answer: its title settles once that came.
    const title = `Max plan · 5h ${100 - used(LIMITS.fiveHour)}% left · Weekly ${100 - used(LIMITS.sevenDay)}% left`;
    let seen = null;
    await waitFor(async () => ((seen = (await chip(driver))?.title) === title ? true : undefined), 30000, () => `the chip's title "${title}" (it read "${seen}")`);
    const requests = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    expectTrue(requests.some((entry) => entry.method === "GET" && String(entry.url).startsWith("/api/oauth/usage")), "Claude Zedi asked for the plan's usage");
    await saveSchemes(driver, shared, artifacts, "quota-chip");
  });

  await check("with Provider quota display on Consumed the chip shows what was used", async () => {
    await chooseDisplay(driver, "Consumed");
    await waitChip(driver, `5h ${used(LIMITS.fiveHour)}% used`, 15000);
    expectEqual((await chip(driver)).title, `Max plan · 5h ${used(LIMITS.fiveHour)}% used · Weekly ${used(LIMITS.sevenDay)}% used`, "the chip's title");
  });

  await check("a click on the chip shows the next window, and the choice is kept", async () => {
    await click(driver, ".quota-chip");
    await waitChip(driver, `Weekly ${used(LIMITS.sevenDay)}% used`, 15000);
    const stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.headerUsageWindows" });`);
    expectEqual(typeof stored === "string" ? JSON.parse(stored) : stored, { claude: "Weekly" }, "the chosen window");
    await chooseDisplay(driver, "Remaining");
  });

  await check("an OpenRouter chat: the top bar shows the credits left", async () => {
    await saveOpenRouterKey(driver, openrouterKey, "Stand-in: Compact");
    await newChat(driver, projects.openrouter, "orchard", "openrouter", "Greet the orchard");
    await waitChip(driver, `${CREDITS_LEFT} credits left`, 30000);
    const asked = readFileSync(responses.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    expectTrue(asked.some((entry) => entry.method === "GET" && entry.url.startsWith("/api/v1/credits") && entry.host === "openrouter.ai"), "the credits read from OpenRouter's host");
    await saveSchemes(driver, shared, artifacts, "quota-chip-openrouter");
  });

  await check("Settings › Usage › Local usage, Today: both providers and models, with the sums Thread tools → Usage shows, and OpenRouter's charges", async () => {
    const threadCosts = [];
    for (const project of ["meadow", "orchard"]) {
      await click(driver, ".project-row .sidebar-row-main", project);
      await waitText(driver, ".project-row.selected .row-title", project);
      await click(driver, ".thread-row .sidebar-row-main");
      await openDockTab(driver, "Usage", "Thread usage");
      threadCosts.push(Number((await waitFor(async () => (await textOf(driver, "[data-usage-cost]"))[0] || undefined, 15000, "the thread's cost")).replace(/[^0-9.]/g, "")));
    }
    await openSettingsPane(driver, "Usage");
    await waitText(driver, ".usage-pane .settings-section-title", "Local usage", 15000);
    await click(driver, ".usage-ranges .settings-button", "Today");
    await waitFor(async () => ((await textOf(driver, ".usage-lines tbody tr")).length === 2 ? true : undefined), 15000, "both providers");
    const providers = await driver.run(`return [...document.querySelectorAll(".usage-lines tbody tr")].map((row) => row.dataset.line);`);
    expectEqual([...providers].sort(), ["claude", "openrouter"], "the providers of today");
    const total = Number((await textOf(driver, "[data-usage-total-cost]"))[0].replace(/[^0-9.]/g, ""));
    expectTrue(Math.abs(total - threadCosts.reduce((sum, cost) => sum + cost, 0)) <= 0.0002, `today's ≈ $${total} against the threads' ${threadCosts.join(" + ")}`);
    await click(driver, ".usage-views .settings-button", "Models");
    await waitText(driver, ".usage-lines", "standin/compact-model · OpenRouter");
    // Each model names the rate it is priced at now, with its source and day.
    const rates = await driver.run(`return [...document.querySelectorAll("[data-usage-rate]")].map((line) => line.textContent);`);
    expectEqual(rates.length, 2, "a rate line per model");
    for (const line of rates) expectTrue(/^Current (Standard )?rate per 1M: \$[\d.]+ input, .+ \$[\d.]+ output \(.+, verified \d{4}-\d{2}-\d{2}\)$/.test(line), `the rate description "${line}"`);
    // Compare: every model beside the others, by token type, in the measure chosen.
    await click(driver, ".usage-views .settings-button", "Compare");
    await waitFor(async () => ((await driver.run(`return document.querySelectorAll("[data-compare]").length;`)) === 2 ? true : undefined), 15000, "both models compared");
    await click(driver, ".usage-measures .settings-button", "Tokens");
    const compared = await driver.run(`return [...document.querySelectorAll("[data-compare]")].map((row) => [row.dataset.compare, [...row.querySelectorAll("td")].map((cell) => cell.textContent)]);`);
    const shares = compared.map(([, cells]) => cells.at(-1));
    expectTrue(shares.every((share) => /^(\d+\.\d%|<0\.1%|>99\.9%)$/.test(share)), `the shares ${JSON.stringify(shares)}`);
    // Overview by week draws this week's bar.
    await click(driver, ".usage-views .settings-button", "Overview");
    await click(driver, ".usage-grains .settings-button", "Week");
    await waitFor(async () => ((await driver.run(`return document.querySelectorAll("svg.usage-chart g[data-period] rect").length;`)) > 0 ? true : undefined), 15000, "this week's bar");
    await click(driver, ".usage-measures .settings-button", "Cost");
    const today = new Date();
    const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, "0")}-${String(today.getDate()).padStart(2, "0")}`;
    expectEqual(await driver.run(`return document.querySelector(".usage-heat-day[data-day='" + args[0] + "']")?.dataset.intensity ?? null;`, day), "4", "today's heat-map cell");
    const charged = readFileSync(responses.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "POST" && entry.url === "/api/v1/responses").length;
    await waitText(driver, "[data-usage-charges]", `${charged} captured ${charged === 1 ? "request" : "requests"} · all time · not added to estimates`);
    // The pane's quota summaries: the Claude plan with both windows, and OpenRouter's credits.
    await waitText(driver, "[data-quota-summary='claude'] dd", `Max plan · 5h ${100 - used(LIMITS.fiveHour)}% left · Weekly ${100 - used(LIMITS.sevenDay)}% left`, 15000);
    await waitText(driver, "[data-quota-summary='openrouter'] dd", `${CREDITS_LEFT} credits left`, 15000);
    await saveSchemes(driver, shared, artifacts, "local-usage");
    await click(driver, ".settings-close");
  });

  await check("with the plan's usage endpoint answering 401, back on the Claude thread the chip says the format changed and keeps the last reading", async () => {
    // Claude Zedi answers /usage from its own copy of the last reading for a while: an hour-old copy makes it ask again.
    const config = join(home, ".claude.json");
    const own = JSON.parse(readFileSync(config, "utf8"));
    expectTrue(typeof own.cachedUsageUtilization?.fetchedAtMs === "number", "Claude Zedi kept its own copy of the plan's usage");
    own.cachedUsageUtilization.fetchedAtMs -= 3_600_000;
    writeFileSync(config, JSON.stringify(own));
    writeFileSync(join(home, "stand-in", "usage-status"), "401");
    const usageAsks = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "GET" && String(entry.url).startsWith("/api/oauth/usage")).length;
    const before = usageAsks();
    // Coming back to the Claude thread reads the plan's usage again.
    await click(driver, ".project-row .sidebar-row-main", "meadow");
    await waitText(driver, ".project-row.selected .row-title", "meadow");
    await click(driver, ".thread-row .sidebar-row-main");
    const title = `Max plan · 5h ${100 - used(LIMITS.fiveHour)}% left · Weekly ${100 - used(LIMITS.sevenDay)}% left · Provider usage format changed · last reading retained`;
    let seen = null;
    await waitFor(async () => ((seen = (await chip(driver))?.title) === title ? true : undefined), 60000, () => `the chip's title "${title}" (it read "${seen}")`);
    // The window chosen on the chip earlier, from the reading kept.
    expectEqual((await chip(driver)).text, `Weekly ${100 - used(LIMITS.sevenDay)}% left`, "the chip keeps the last reading");
    expectTrue(usageAsks() > before, "Claude Zedi asked the usage endpoint again");
    await saveSchemes(driver, shared, artifacts, "quota-chip-failed");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  responsesServer.kill();
}

await removeHome(home);
await removeHome(appTemp);
finish();
