// The agent's road to a test's loopback fake provider, set as a user sets it: in the settings
// panel's "AI Agent" section, choosing one's own OpenAI-compatible provider and typing its base
// address, key and model.
import { until } from './harness.mjs';

const CTRL = '\uE009';
const RELEASE = '\uE000';
const BACKSPACE = '\uE003';

export const agentField = (name) => `[data-agent-settings] input[name="${name}"]`;
export const AGENT_STATUS_JS = 'return document.querySelector("[data-agent-status]")?.textContent ?? null;';

/** Replaces a field's text by typing, as a user does. */
export async function retype(wd, css, text) {
  await wd.clickWhenShown(css);
  const id = await wd.find(css);
  await wd.sendKeys(id, `${CTRL}a${RELEASE}${BACKSPACE}`);
  if (text) await wd.sendKeys(id, text);
  await until(`${css} to read the new text`, () => wd.exec('return document.querySelector(arguments[0]).value === arguments[1];', [css, text]), 10_000);
}

/** Opens the settings panel at its agent section, once the form has read the stored settings. */
export async function openAgentSettings(wd) {
  if (!(await wd.exec('return document.querySelector(".q-settings")?.dataset.open === "true";'))) {
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  }
  await until('the settings panel', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open === "true";'));
  if (!(await wd.exec('return document.querySelector("[data-settings-section=agent]")?.dataset.expanded === "true";'))) {
    await wd.clickWhenShown('[data-settings-section="agent"] .q-settings__section-header');
  }
  await until('the agent settings read', () => wd.exec('return document.querySelector("[data-agent-settings]")?.dataset.agentLoaded === "true";'));
}

export async function closeSettings(wd) {
  await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the settings panel closed', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open !== "true";'));
}

/** Picks a road in the form: "wallet" or "own". */
export async function chooseRoute(wd, route) {
  await wd.clickWhenShown(`[data-agent-route="${route}"]`);
  await until(`the ${route} road chosen`, () =>
    wd.exec('return document.querySelector(`[data-agent-route="${arguments[0]}"]`)?.getAttribute("aria-checked") === "true";', [route]), 10_000);
}

/** Presses the form's save and answers with the status it then shows. */
export async function saveAgentForm(wd) {
  await wd.clickWhenShown('[data-agent-action="save"]');
  return until('the save to answer', () =>
    wd.exec(`const b = document.querySelector('[data-agent-action="save"]');
      const s = document.querySelector('[data-agent-status]')?.textContent ?? '';
      return b && !b.disabled && s ? s : null;`));
}

/**
 * Points every model turn at the test's own provider through the settings form and closes the
 * panel again; throws with the form's words when the save is refused.
 */
export async function useOwnProvider(wd, { base, key, model }) {
  await openAgentSettings(wd);
  await chooseRoute(wd, 'own');
  await retype(wd, agentField('agent-api-base-url'), base);
  await retype(wd, agentField('agent-api-key'), key);
  await retype(wd, agentField('agent-api-model'), model);
  const status = await saveAgentForm(wd);
  if (status !== 'Agent 设置已保存') throw new Error(`the agent settings were not saved: ${status}`);
  await until('the key saved and out of the form', () =>
    wd.exec(`return document.querySelector('[data-agent-key-state]')?.dataset.agentKeyState === 'saved' &&
      document.querySelector(arguments[0]).value === '';`, [agentField('agent-api-key')]));
  await closeSettings(wd);
}
