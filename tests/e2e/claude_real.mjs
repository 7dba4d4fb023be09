// What the journeys with the real Claude Zedi share, offline: a signed-in subscription in the
// test home, the loopback Messages API stand-in started and its endpoints read, the
// environment that routes Claude Zedi through it, and the window's provider choice and
// Thread tools tabs.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { waitFor } from "./harness.mjs";
import { choose, click, find, waitText } from "./window.mjs";

/** Writes the subscription credentials Claude Zedi keeps in the home. */
export function signInClaude(home) {
  mkdirSync(join(home, ".claude"), { recursive: true });
  const credentials = join(home, ".claude", ".credentials.json");
  writeFileSync(credentials, JSON.stringify({
    claudeAiOauth: {
      accessToken: "sk-ant-oat01-test", refreshToken: "sk-ant-ort01-test", expiresAt: Date.now() + 365 * 86400_000,
      scopes: ["user:inference", "user:profile", "user:sessions:claude_code"], subscriptionType: "max", rateLimitTier: "default_claude_max_20x",
    },
  }));
  chmodSync(credentials, 0o600);
}

/** Starts the stand-in; answers its process and endpoints {proxy, messages, ca, requestsLog}. Its
 * proxy passes the hosts it does not serve on to `upstream` (a proxy's URL) when one is given. */
export async function startMessagesStandIn(standIn, folder, upstream = undefined) {
  const server = spawn(process.execPath, [standIn, folder, ...(upstream ? [upstream] : [])], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  return { server, endpoints };
}

/** The environment that sends the real Claude Zedi's traffic to the stand-in. */
export const claudeEnvironment = (claude, endpoints) => ({
  TAVRIN_VAZI_CLAUDE_PATH: claude, HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
});

/** Chooses the subscription and waits until the window's core sees Claude Zedi signed in. */
export async function claudeSignedIn(driver) {
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");
}

/** The Messages requests the stand-in has logged so far. */
export function messagesRequests(endpoints) {
  // A line the stand-in is still writing has no line break yet: it is read next time.
  const lines = readFileSync(endpoints.requestsLog, "utf8").split("\n").slice(0, -1);
  return lines.filter((line) => line.trim() !== "").map((line) => JSON.parse(line))
    .filter((entry) => entry.method === "POST" && String(entry.url).includes("/v1/messages"));
}

/** Chooses the provider of the new thread on screen. */
export async function chooseProvider(driver, provider) {
  await find(driver, "select[aria-label='Thread provider']");
  await choose(driver, "Thread provider", provider);
}

/** Opens Thread tools (when closed) at the tab with this label. */
export async function openDockTab(driver, label, title) {
  if (!(await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`))) {
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
  }
  await click(driver, ".thread-tools-tab", label);
  await waitText(driver, ".thread-tools-title", title ?? label);
}
