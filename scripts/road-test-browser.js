'use strict';
// The browser's side of scripts/road-test.sh: headless Chromium opens the fixture frontend the server
// serves, whose page takes the session cookie, opens the stream and lists every chat text it hears.
// Waits until each expected text is on the page, then reloads and waits again (the texts must come
// with the full state too). Prints what it saw as one JSON line; fails (exit code 1, the reason on
// standard error) at the first fault.
//
//   node road-test-browser.js '{"url": ..., "texts": [...], "timeoutSeconds": 300,
//                               "playwright": ..., "chromium": ...}'

const input = JSON.parse(process.argv[2]);
const {chromium} = require(input.playwright);

async function expectTexts(page, what, timeout) {
  try {
    await page.waitForFunction(
      (texts) => window.road.state === 'failed' || texts.every((text) => window.road.texts.includes(text)),
      input.texts, {timeout});
  } catch (error) {
    // A timeout: what the page holds says why.
  }
  const road = await page.evaluate(() => window.road);
  const shown = await page.locator('#chat li').allInnerTexts();
  const missing = input.texts.filter((text) => !shown.includes(text));
  if (missing.length > 0) {
    throw new Error(`${what}: the page does not show ${JSON.stringify(missing)}; it holds ${JSON.stringify(road)}`);
  }
  return road;
}

async function main() {
  const started = Date.now();
  // Without the sandbox (this may run as root); the rest keeps Chromium off the network and the GPU.
  const browser = await chromium.launch({
    executablePath: input.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(input.url);
    const live = await expectTexts(page, 'while the tasks ran', input.timeoutSeconds * 1000);
    const seconds = (Date.now() - started) / 1000;
    await page.reload();
    const reloaded = await expectTexts(page, 'after a reload', 60000);
    if (pageErrors.length > 0) throw new Error(`errors on the page: ${pageErrors.join('; ')}`);
    console.log(JSON.stringify({seconds, liveFrames: live.frames, reloadedFrames: reloaded.frames}));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exitCode = 1;
});
