// A new user of the unit's built-in pages in headless Chromium
// (playwright-core): the login form, the device menu, the recordings
// listing (names that look like markup), a download by its link, the
// stream page and the map page, whose maps script is routed to a stub
// that draws a canvas and one labelled box a marker. Every other outside
// address is refused. A script dialog would count. Screenshots go to
// SHOTS_DIR; prints one JSON line of what the browser saw.
// usage: node web_pages_browser.js BROWSER BASE_URL USER PASSWORD SHOTS_DIR
const { chromium } = require('playwright-core');
const crypto = require('crypto');

const kMapsStub = `
window.google = { maps: {
  MapTypeId: { ROADMAP: 'roadmap' },
  LatLng: function (lat, lng) { this.lat = lat; this.lng = lng; },
  Map: function (el) { el.style.background = '#3a7'; this.setCenter = function () {}; },
  Marker: function (o) {
    var d = document.createElement('div');
    d.className = 'marker';
    d.style.cssText = 'background:#c22;color:#fff;padding:8px;margin:40px;width:240px;font:20px sans-serif';
    d.textContent = o.title + ' ' + o.position.lat.toFixed(6) + ' ' + o.position.lng.toFixed(6);
    document.getElementById('map_canvas').appendChild(d);
    this.setPosition = function (p) { d.textContent = o.title + ' ' + p.lat.toFixed(6) + ' ' + p.lng.toFixed(6); };
  }
} };`;

(async () => {
  const [browserPath, base, username, password, shots] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  const seen = { dialogs: 0, steps: [] };
  try {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
      route.request().url().startsWith('https://maps.googleapis.com/')
        ? route.fulfill({ status: 200, contentType: 'text/javascript', body: kMapsStub })
        : route.abort());
    const page = await context.newPage();
    page.on('dialog', async (d) => { seen.dialogs++; await d.dismiss(); });
    const shot = async (name) => { await page.screenshot({ path: shots + '/' + name + '.png' }); };
    const step = (name) => seen.steps.push(name + ' ' + new URL(page.url()).pathname);

    await page.goto(base + '/userlogin');
    await shot('login');
    await page.fill('input[name=username]', username);
    await page.fill('input[name=password]', password);
    // The answer comes after half a second, then refreshes to the menu.
    await Promise.all([page.waitForURL(/\/user_menu$/, { timeout: 60000 }), page.click('input[type=submit]')]);
    step('login');
    seen.menu = (await page.textContent('body')).includes('You are logged in as ' + username);
    await shot('menu');

    await page.goto(base + '/Recordings/');
    step('list');
    seen.names = await page.$$eval('td a', (links) => links.map((a) => a.textContent).filter((t) => t.includes('.')));
    seen.markup = await page.$$eval('script, img:not([src^="/images/"])', (l) => l.length);
    await shot('list');
    const href = await page.$eval('td a[href$=".mp4"]', (a) => a.href);
    const download = await page.request.get(href);
    seen.download = [download.status(), crypto.createHash('sha256').update(await download.body()).digest('hex')];

    await page.goto(base + '/user_menu');
    await Promise.all([page.waitForURL(/\/stream\/.*\.html/), page.click('a:has-text("Camera 1")')]);
    step('stream');
    seen.stream = await page.evaluate(() => (window.flashvars ? window.flashvars.src : ''));
    seen.streamTitle = await page.textContent('h1');
    // The player's requests carry the session cookie, as curl's will.
    const usid = (await context.cookies()).find((c) => c.name === 'usid');
    seen.usid = usid ? usid.value : '';
    await shot('stream');

    await page.goto(base + '/map');
    await page.waitForSelector('.marker', { timeout: 60000 });
    step('map');
    // A second poll has come and gone without a dialog.
    await page.waitForResponse((r) => r.url().includes('/queries/getdevicelocations'), { timeout: 30000 });
    seen.markers = await page.$$eval('.marker', (l) => l.map((d) => d.textContent));
    await shot('map');
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(seen));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
