// Opens one URL in headless Chromium through playwright-core, answering any
// authentication challenge with the given user and password, and prints the
// answer's status and the page's text as one JSON line.
// usage: node browser_page.js BROWSER URL USER PASSWORD
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, url, username, password] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const context = await browser.newContext({ httpCredentials: { username, password } });
    const page = await context.newPage();
    const response = await page.goto(url, { timeout: 60000 });
    const text = await page.evaluate(() => document.body ? document.body.innerText : '');
    console.log(JSON.stringify({ status: response ? response.status() : 0, text }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
