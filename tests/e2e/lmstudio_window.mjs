// LM Studio conversations for window journeys: the loopback LM Studio stand-in
// (tests/peers/stand_ins/lmstudio_stand_in.mjs), whose turns the real codex app server runs, and
// the Settings steps a user takes to point LM Studio at it and make it the default.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { waitFor } from "./harness.mjs";
import { click, typeInto, waitText } from "./window.mjs";

/** Starts the stand-in keeping its files in `folder`; answers its process and endpoints. */
export async function startLmStudioStandIn(standIn, folder) {
  const server = spawn(process.execPath, [standIn, folder], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  return { server, endpoints };
}

/** The model requests codex sent the stand-in, in order (a line still being written is read next time). */
export const lmStudioRequests = (endpoints) => readFileSync(endpoints.requestsLog, "utf8").split("\n").slice(0, -1).filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses"));

/** The user texts of one model request, in order. */
export const lmStudioUserTexts = (request) => (request.body?.input ?? []).filter((item) => item.type === "message" && item.role === "user")
  .flatMap((item) => (Array.isArray(item.content) ? item.content : [{ text: item.content }])).map((part) => String(part.text ?? ""));

/** Settings → Models & accounts: LM Studio at the stand-in's address, its model listed, made the default, saved. */
export async function useLmStudio(driver, baseUrl) {
  await click(driver, ".sidebar-settings");
  await click(driver, ".settings-nav-item", "Models & accounts");
  await waitText(driver, ".settings-pane-title", "Models & accounts");
  if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
  await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + baseUrl);
  await click(driver, "#lmstudio-server .settings-button", "Refresh models");
  await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
  await click(driver, ".settings-choice", "LM Studio");
  await waitFor(async () => (await driver.run(`return document.querySelector("select[aria-label='Default model']")?.value ?? null;`)) === "standin-model" || undefined,
    10000, "the stand-in's model as the default");
  await click(driver, ".settings-footer .settings-button", "Save settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}
