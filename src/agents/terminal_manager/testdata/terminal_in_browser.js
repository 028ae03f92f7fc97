'use strict';
// Headless Chromium on the terminal as the frontend opens it (the announced URL with its token):
// types a command on the page and waits for its output there. Prints the page's text as one JSON
// line; fails (exit code 1, the reason on standard error) when the page or the output never comes.
//
//   node terminal_in_browser.js '{"url": ..., "command": ..., "expect": ..., "playwright": ..., "launch": {...}}'

const input = JSON.parse(process.argv[2]);
const {chromium} = require(input.playwright);

// Each wait, well above what a loaded machine takes.
const kWait = {timeout: 30000};

async function main() {
  const browser = await chromium.launch(input.launch);
  try {
    const page = await browser.newPage();
    // The page's own errors explain an empty terminal.
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    const shown = async () => `${await page.textContent('#terminal')}\n(page errors: ${JSON.stringify(errors)})`;
    const response = await page.goto(input.url);
    if (response.status() !== 200) throw new Error(`the page answered ${response.status()}`);
    // The shell's prompt shows once the terminal is attached.
    try {
      await page.waitForFunction(() => document.getElementById('terminal').textContent.trim() !== '', null, kWait);
    } catch (error) {
      throw new Error(`the terminal stays empty: ${await shown()}`);
    }
    await page.keyboard.type(input.command);
    await page.keyboard.press('Enter');
    try {
      await page.waitForFunction(
          (text) => document.getElementById('terminal').textContent.includes(text), input.expect, kWait);
    } catch (error) {
      throw new Error(`never shown: ${input.expect}; the page shows:\n${await shown()}`);
    }
    process.stdout.write(JSON.stringify({text: await page.textContent('#terminal')}) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(`${error.stack ?? error}\n`);
  process.exit(1);
});
