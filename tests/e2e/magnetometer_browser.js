// The unit's "Magnetometer" interface in headless Chromium (playwright-core),
// asked through "/DeviceInterface/" with HTTP authentication: the page of a
// fresh unit, "Calibrate", the calibration page's own refresh to the values
// once the collection ended; then a page of another origin fetches
// "delete_calibration". Prints one JSON line of what the browser saw.
// usage: node magnetometer_browser.js BROWSER BASE_URL USER PASSWORD
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, base, username, password] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  const seen = { dialogs: 0 };
  try {
    const context = await browser.newContext({ httpCredentials: { username, password } });
    const page = await context.newPage();
    page.on('dialog', async (d) => { seen.dialogs++; await d.dismiss(); });
    await page.goto(base);
    await page.waitForURL(/main_page/, { timeout: 30000 });
    seen.fresh = await page.textContent('p');
    await Promise.all([page.waitForURL(/start_calibration/), page.click('input[value=Calibrate]')]);
    seen.calibrating = await page.textContent('h1');
    // The page refreshes itself to the main page, which shows the
    // calibration page again until the collection has ended.
    await page.waitForSelector('table', { timeout: 120000 });
    seen.values = await page.$$eval('td', (tds) => tds.map((td) => td.textContent));

    // The same unit under another host name is another site.
    const other = await context.newPage();
    const otherUrl = new URL(page.url());
    otherUrl.hostname = 'localhost';
    await other.goto(otherUrl.href);
    const [answer, fetched] = await Promise.all([
      context.waitForEvent('response', { predicate: (r) => r.url().includes('delete_calibration') && r.status() !== 401, timeout: 30000 }),
      other.evaluate((url) => fetch(url, { mode: 'no-cors', credentials: 'include' }).then(() => 'sent', (e) => 'failed ' + e),
                     new URL('delete_calibration', page.url()).href),
    ]);
    // The browser keeps no body of an opaque answer: the unit answered it
    // (200 after the authentication) and, below, nothing was deleted.
    seen.crossSite = [answer.status(), fetched];
    await page.reload();
    seen.after = await page.$$eval('td', (tds) => tds.map((td) => td.textContent));
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(seen));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
