// What the journeys with the real codex and OpenAI's hosts share: the loopback Responses
// stand-in started and its endpoints read, and the Models & accounts pane of Settings, where an
// OpenAI key is saved with API-key billing as a new user saves it.
import { waitFor } from "./harness.mjs";
import { click, typeInto, waitText } from "./window.mjs";

// The Responses stand-in is started as the OpenRouter journeys start it.
export { startResponsesStandIn } from "./openrouter_real.mjs";

/** Opens Settings at Models & accounts. */
export async function openAccounts(driver) {
  // A readiness refusal may have opened the window already.
  if (!(await driver.run(`return document.querySelector(".settings-window") !== null;`))) await click(driver, ".sidebar-settings");
  await click(driver, ".settings-nav-item", "Models & accounts");
  await waitText(driver, ".settings-pane-title", "Models & accounts");
}

/** Opens the account row with this id when it is closed. */
export async function expand(driver, id) {
  if (!(await driver.run(`return document.querySelector("#" + args[0] + ".open") !== null;`, id))) await click(driver, `#${id} .account-row-head`);
}

/** Saves the settings and waits for their window to close. */
export async function saveSettings(driver) {
  await click(driver, ".settings-footer .settings-button", "Save settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}

/** In Models & accounts: API-key billing chosen for OpenAI and the key saved and connected; Settings saved. */
export async function saveOpenAiKey(driver, key) {
  await openAccounts(driver);
  await expand(driver, "openai-api-key");
  await click(driver, "#openai-api-key .settings-choice", "API key");
  await click(driver, ".settings-question button", "Select API key");
  // The billing choice is written before the key field takes typing again.
  await waitFor(async () => {
    const ready = await driver.run(`return document.querySelector("#openai-api-key .billing-panel[aria-busy=false] .settings-choice.selected")?.textContent.includes("API key")
      && document.querySelector("input[aria-label='OpenAI API key']:not(:disabled)") !== null;`);
    if (!ready) return undefined;
    try {
      await typeInto(driver, "input[aria-label='OpenAI API key']", key);
      return true;
    } catch (error) {
      // Drawn anew as the account state settles.
      if (!/not interactable|stale element|no such element/.test(error.message)) throw error;
      return undefined;
    }
  }, 30000, "the OpenAI key field after API-key billing was chosen");
  const connect = await driver.run(`return [...document.querySelectorAll("#openai-api-key .settings-button")].some((button) => button.textContent === "Save and connect");`);
  await click(driver, "#openai-api-key .settings-button", connect ? "Save and connect" : "Save key");
  await waitFor(async () => ((await driver.run(`return document.querySelector("#openai-api-key .settings-status.success") !== null;`)) ? true : undefined), 60000, "the key saved");
  await saveSettings(driver);
}
