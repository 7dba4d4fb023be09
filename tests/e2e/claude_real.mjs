// What the journeys with the real Claude Zedi share: a signed-in subscription in the test
// home, the Messages API stand-in started and its endpoints read, the environment that routes
// Claude Zedi through it, and the window's provider choice and Thread tools tabs.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { choose, click, find, waitText } from "./window.mjs";

/** Writes the credentials of a signed-in Claude subscription into the home, as Claude Zedi keeps them. */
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

/** Starts the Messages stand-in in `folder`; answers its process and the endpoints it printed. */
export async function startMessagesStandIn(script, folder) {
  const server = spawn(process.execPath, [script, folder], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  return { server, endpoints };
}

/** The variables that send Claude Zedi's traffic through the stand-in's proxy. */
export const claudeRouting = (claude, endpoints) => ({
  TAVRIN_VAZI_CLAUDE_PATH: claude, HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
});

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
