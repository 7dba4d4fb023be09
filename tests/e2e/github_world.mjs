// What journeys on GitHub share: the stand-in of GitHub's API that the real GitHub CLI reaches
// through a proxy, the environment that steers gh there as a terminal would, and a browser
// (GIO's default handler for web addresses) that is a fake opener recording what it opened.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

/** Starts the stand-in with `fixtures` in `folder`; answers {proxy, ca, requestsLog, state(), stop()}. */
export async function startGitHubStandIn(script, folder, fixtures) {
  mkdirSync(folder, { recursive: true });
  const fixturesFile = join(folder, "fixtures.json");
  writeFileSync(fixturesFile, JSON.stringify(fixtures));
  const child = spawn(process.execPath, [script, join(folder, "run"), fixturesFile], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the GitHub stand-in ended with ${code}`)));
  });
  const started = JSON.parse(line);
  return {
    ...started,
    state: async () => (await fetch(`${started.proxy}/state`)).json(),
    /** Changes a pull request as someone on GitHub would. */
    changePull: async (repository, number, changes) => (await fetch(`${started.proxy}/pull`, { method: "POST", body: JSON.stringify({ repository, number, changes }) })).json(),
    stop: () => child.kill("SIGTERM"),
  };
}

/** The variables gh reads from the environment it inherits, pointed at the stand-in. */
export function ghEnvironment(standIn, configDir) {
  return { HTTPS_PROXY: standIn.proxy, SSL_CERT_FILE: standIn.ca, GH_CONFIG_DIR: configDir, GH_NO_UPDATE_NOTIFIER: "1" };
}

/** Removes what would steer gh or Git elsewhere than the test's world. */
export function withoutOutsideGitHub(environment) {
  for (const name of ["GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GH_HOST", "GH_REPO", "TAVRIN_VAZI_GH_PATH", "BRENVOLT_GH_PATH",
    "no_proxy", "NO_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"]) delete environment[name];
  return environment;
}

/** Makes a fake opener the desktop's browser in `home`; it writes what it opened to the answered file. */
export function installTestBrowser(home, opener) {
  mkdirSync(join(home, "data", "applications"), { recursive: true });
  mkdirSync(join(home, "config"), { recursive: true });
  writeFileSync(join(home, "data", "applications", "tavrin-test-browser.desktop"), [
    "[Desktop Entry]", "Type=Application", "Name=Test browser", `Exec=${opener} %u`, "MimeType=x-scheme-handler/http;x-scheme-handler/https;", "",
  ].join("\n"));
  writeFileSync(join(home, "config", "mimeapps.list"), [
    "[Default Applications]", "x-scheme-handler/http=tavrin-test-browser.desktop", "x-scheme-handler/https=tavrin-test-browser.desktop", "",
  ].join("\n"));
  return { TAVRIN_FAKE_OPENER_LOG: join(home, "opened.txt") };
}
