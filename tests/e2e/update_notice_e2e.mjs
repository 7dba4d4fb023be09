// End-to-end journey of the update notice: the application checks its (loopback, test-only)
// signed update feed 3.5 s after the page started; a feed offering 1.32.0 brings the notice
// "Tavrin Zedi 1.32.0 is available", whose link opens Settings → Updates showing the version
// available; the notice can be dismissed; nothing was downloaded. Screenshots of the notice in a
// dark and a light scheme go to the artefact folder.
// Usage: node update_notice_e2e.mjs <application> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: update_notice_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "update-notice");
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-update-"));
const shared = sharedModule(interfaceBuild);

// A test CA and a certificate for 127.0.0.1, trusted by the application through its test switch.
const certs = join(home, "certs");
mkdirSync(certs);
const file = (name) => join(certs, name);
const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
writeFileSync(file("leaf.ext"), "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
  "-subj", "/CN=Update feed test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"), "-subj", "/CN=update feed");
openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
  "-out", file("leaf.pem"), "-days", "2", "-extfile", file("leaf.ext"));

const requests = [];
let port = 0;
const server = https.createServer({ key: readFileSync(file("leaf.key")), cert: readFileSync(file("leaf.pem")) }, (request, response) => {
  requests.push(`${request.method} ${request.url}`);
  if (request.url !== "/latest.json") {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({
    version: "1.32.0",
    notes: "Faster thread opens.",
    pub_date: "2026-12-01T10:00:00Z",
    platforms: { "linux-x86_64": { url: `https://127.0.0.1:${port}/tavrin-zedi-1.32.0.tar.gz`, signature: "dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3QK" } },
  }));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
port = server.address().port;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8",
    TAVRIN_TEST_UPDATE_FEED: `https://127.0.0.1:${port}/latest.json`, TAVRIN_TEST_UPDATE_CA: file("ca.pem"),
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  await driver.request("POST", driver.sessionPath("/window/rect"), { width: 1380, height: 900 });
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("the automatic check brings the notice", async () => {
    await waitText(driver, ".update-notice", "Tavrin Zedi 1.32.0 is available", 30000);
    await waitText(driver, ".update-notice", "Update and restart from Settings.");
    expectTrue(requests.includes("GET /latest.json"), `the feed was read (${requests.join(", ")})`);
    for (const theme of ["tavrin", "light-tavrin"]) {
      await driver.run(`const shared = await import(args[0]); shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] }); return true;`, shared, theme);
      await waitDrawn(driver);
      writeFileSync(join(artifacts, `update-notice-${theme}.png`), await driver.screenshot());
    }
  });

  await check("its link opens Settings → Updates with the version available", async () => {
    await click(driver, ".update-notice .text-button", "Update and restart from Settings.");
    await waitText(driver, ".settings-pane-title", "Updates");
    await waitText(driver, ".settings-pane-body", "Version 1.32.0 is available.", 20000);
    await click(driver, ".settings-close");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings closed");
  });

  await check("the notice is dismissed, and nothing was downloaded", async () => {
    await click(driver, "button[aria-label='Dismiss update notice']");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".update-notice") === null;`)) ? true : undefined), 5000, "the notice gone");
    expectTrue(requests.every((request) => request === "GET /latest.json"), `only the feed was read (${requests.join(", ")})`);
  });
} catch (error) {
  fail("update notice", error);
} finally {
  if (driver) await driver.close();
  server.close();
  await removeHome(home);
}
finish();
