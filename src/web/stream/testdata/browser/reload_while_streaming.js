'use strict';
// Two pages of one headless Chromium on the server's fixture frontend: one holds its stream while
// the other reloads again and again, each time until its full state has come; then a project created
// from the reloading page must reach both. Prints what it saw as one JSON line; fails (exit code 1,
// the reason on standard error) at the first fault.
//
//   node reload_while_streaming.js '{"url": ..., "reloads": 100, "projectId": ..., "newProjectPath": ...,
//                                    "playwright": ..., "launch": {...}}'

const input = JSON.parse(process.argv[2]);
const {chromium} = require(input.playwright);

// Each wait, well above what one reload takes on a loaded machine.
const kWait = {timeout: 20000};

// Waits for the page's first frame; fails unless it is the full state naming the known project.
async function expectFullState(page, what) {
  await page.waitForFunction(() => window.stream.fullState !== null || window.stream.state === 'failed',
                             null, kWait);
  const stream = await page.evaluate(() => window.stream);
  if (stream.fullState === null) {
    throw new Error(`${what}: no stream (${stream.error ?? `closed with ${stream.closeCode}`})`);
  }
  const state = stream.fullState;
  if (!state.hasSettings || !state.hasUserSettings || !state.projectIds.includes(input.projectId)) {
    throw new Error(`${what}: the first frame is no full state naming ${input.projectId}: ${JSON.stringify(state)}`);
  }
}

async function expectToHear(page, projectId, what) {
  try {
    await page.waitForFunction((id) => window.stream.projectIds.includes(id), projectId, kWait);
  } catch (error) {
    const stream = await page.evaluate(() => window.stream);
    throw new Error(`${what} never heard of the new project: ${JSON.stringify(stream)}`);
  }
}

async function main() {
  const started = Date.now();
  const browser = await chromium.launch(input.launch);
  try {
    const context = await browser.newContext();
    const pageErrors = [];
    const open = async (name) => {
      const page = await context.newPage();
      page.on('pageerror', (error) => pageErrors.push(`${name}: ${error.message}`));
      await page.goto(input.url);
      await expectFullState(page, name);
      return page;
    };
    const holder = await open('the holding page');
    const reloader = await open('the reloading page');
    for (let i = 1; i <= input.reloads; ++i) {
      await reloader.reload();
      await expectFullState(reloader, `reload ${i}`);
    }

    // The page sends the cookie and its own origin, as a frontend's request does.
    const created = await reloader.evaluate(async (path) => {
      const answer = await fetch('/api/v1/projects/initialize', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({projectPath: path}),
      });
      return {status: answer.status, body: await answer.text()};
    }, input.newProjectPath);
    if (created.status !== 200) {
      throw new Error(`creating a project answered ${created.status}: ${created.body}`);
    }
    const newProjectId = JSON.parse(created.body).objectId;
    await expectToHear(holder, newProjectId, 'the holding page');
    await expectToHear(reloader, newProjectId, 'the last reloaded page');

    // The holding page's one stream stayed open all along: a second full state would mean it had
    // been reconnected.
    const held = await holder.evaluate(() => window.stream);
    if (held.state !== 'open' || held.fullStates !== 1) {
      throw new Error(`the holding page's stream did not hold: ${JSON.stringify(held)}`);
    }
    if (pageErrors.length > 0) throw new Error(`errors on the pages: ${pageErrors.join('; ')}`);
    console.log(JSON.stringify({
      reloads: input.reloads,
      holderFrames: held.frames,
      newProjectId,
      seconds: (Date.now() - started) / 1000,
    }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exitCode = 1;
});
