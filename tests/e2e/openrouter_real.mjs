// What the journeys with the real codex behind OpenRouter share, offline: the loopback stand-in of
// the hosted services started and its endpoints read, and the OpenRouter key saved in Settings with
// one of the stand-in's catalogue models made the default.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { waitFor } from "./harness.mjs";
import { click, openSettingsPane, typeInto, waitText } from "./window.mjs";

/** Starts the stand-in; answers its process and endpoints {port, proxyPort, ca, requestsLog, usageLog}. */
export async function startResponsesStandIn(standIn, folder) {
  const server = spawn(process.execPath, [standIn, folder], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  return { server, endpoints };
}

/** The answers the stand-in gave, as it logged them: {id, host, model, structured, usage}. */
export const responsesUsage = (endpoints) => readFileSync(endpoints.usageLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));

/**
 * Settings › Models & accounts: saves the OpenRouter key, chooses OpenRouter and the catalogue
 * model shown as `modelName` as its default, and saves the settings.
 */
export async function saveOpenRouterKey(driver, key, modelName) {
  await openSettingsPane(driver, "Models & accounts");
  if (!(await driver.run(`return document.querySelector("#openrouter-key.open") !== null;`))) await click(driver, "#openrouter-key .account-row-head");
  await typeInto(driver, "input[aria-label='OpenRouter API key']", key);
  await click(driver, "#openrouter-key .settings-button", "Save key");
  await waitText(driver, "#openrouter-key .settings-status.success", "API key stored securely.", 30000);
  await click(driver, ".settings-choice", "OpenRouter");
  await waitText(driver, "[role=listbox][aria-label='OpenRouter models']", modelName, 30000);
  await click(driver, "[role=listbox][aria-label='OpenRouter models'] [role=option]", modelName);
  await click(driver, ".settings-footer .settings-button", "Save settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}
