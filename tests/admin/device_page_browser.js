// A device's page in headless Chromium (playwright-core), asked with HTTP
// authentication: the page sets a cookie from its script, reads
// document.cookie and fetches "/admin/main_menu", and shows what happened
// in its title. Prints one JSON line: the title and the names of the
// cookies the browser stored.
// usage: node device_page_browser.js BROWSER URL USER PASSWORD
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, url, username, password] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const context = await browser.newContext({ httpCredentials: { username, password } });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.title !== 'start', null, { timeout: 30000 });
    const cookies = (await context.cookies()).map((c) => c.name).sort();
    console.log(JSON.stringify({ title: await page.title(), cookies }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
