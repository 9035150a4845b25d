// The unit's "DIVU" interface in headless Chromium (playwright-core), asked
// through "/DeviceInterface/" with HTTP authentication: the devices list,
// then each of the sensor's pages (General, Ports, Accelerometer, Signal,
// UART parameters) opened from it and submitted unchanged, then the UART
// exchange: a text typed in the output frame and sent, and bytes the
// sensor's line receives (written on the dongle model's control pipe)
// polled into the input frame. Prints one JSON line of what the browser saw.
// usage: node divu_browser.js BROWSER BASE_URL USER PASSWORD MODEL_PIPE
const fs = require('fs');
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, base, username, password, pipe] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  const seen = { dialogs: 0, steps: [] };
  try {
    var context = await browser.newContext({ httpCredentials: { username, password } });
    var page = await context.newPage();
    page.on('dialog', async (d) => { seen.dialogs++; await d.dismiss(); });
    const images = async () => page.$$eval('img', (imgs) => imgs.length);
    const list = async () => {
      await page.goto(base + 'main_devices');
      await page.waitForSelector('table[border]', { timeout: 30000 });
    };
    await list();
    seen.columns = await page.$$eval('table[border] th', (ths) => ths.length);
    seen.rows = await page.$$eval('table[border] tr', (trs) => trs.slice(1).map((tr) =>
      Array.from(tr.querySelectorAll('td')).slice(0, 6).map((td) => td.textContent).join('|')));
    seen.images = await images();
    const row = 'table[border] tr:has(td:text-is("18"))';

    // Each page from the list's link, its form submitted as shown.
    for (const [link, href] of [['General', 'edit_general_device'], ['Ports', 'edit_ports'],
                                ['Accelerometer', 'edit_accelerometer'], ['Signal', 'edit_signal_params']]) {
      await list();
      await Promise.all([page.waitForURL(/edit_/), page.click(row + ' a[href^="' + href + '?"]')]);
      const heading = await page.textContent('h1');
      const device = await page.$$eval('p', (ps) => ps.map((p) => p.textContent).filter((t) => t.startsWith('Device: ')));
      if (link === 'General') seen.name = await page.inputValue('input[name=devname]');
      if (link === 'Signal') seen.target = await page.$$eval('#target_test_address option', (os) => os.map((o) => o.textContent));
      seen.images += await images();
      await Promise.all([page.waitForURL(/main_devices/, { timeout: 30000 }), page.click('input[type=submit]')]);
      seen.steps.push(link + ': ' + heading + (device.length ? ' / ' + device[0] : ''));
    }

    // The UART pages: the parameters submitted unchanged lead back to the
    // exchange page.
    await list();
    await Promise.all([page.waitForURL(/uart_exchange/), page.click(row + ' a[href^="uart_exchange?"]')]);
    await Promise.all([page.waitForURL(/edit_uart_params/), page.click('input[value=Parameters]')]);
    seen.steps.push('UART: ' + (await page.textContent('h1')));
    await Promise.all([page.waitForURL(/uart_exchange/, { timeout: 30000 }), page.click('input[type=submit]')]);
    const frames = async () => {
      const out = page.frames().find((f) => f.url().includes('uart_out'));
      const input = page.frames().find((f) => f.url().includes('uart_in?'));
      return [out, input];
    };
    await page.waitForFunction(() => document.querySelectorAll('iframe').length === 2);
    let [out, input] = await frames();
    await out.waitForSelector('textarea[name=outtext]');
    await input.waitForSelector('#intext');
    let text = '';
    for (let i = 0; i < 250; i++) text += String.fromCharCode(97 + (i % 26));
    await out.fill('textarea[name=outtext]', text);
    await Promise.all([out.waitForNavigation(), out.click('input[value=Send]')]);
    [out, input] = await frames();
    seen.outAfter = await out.inputValue('textarea[name=outtext]');

    // The sensor's line: two pieces, the first one looking like markup.
    const pieces = ['first <img src=x onerror=alert(1)> ', 'second'];
    seen.arrivals = [];
    let expected = '';
    for (const piece of pieces) {
      const started = Date.now();
      fs.writeFileSync(pipe, 'uart 0x0012 ' + Buffer.from(piece).toString('hex') + '\n');
      expected += piece;
      await input.waitForFunction((want) => document.getElementById('intext').value.length >= want.length,
                                  expected, { timeout: 30000 });
      seen.arrivals.push(Date.now() - started);
    }
    // Three more polls: nothing arrives twice.
    for (let i = 0; i < 3; i++) await page.waitForResponse((r) => r.url().includes('uart_input'), { timeout: 30000 });
    seen.intext = await input.inputValue('#intext');
    seen.images += await input.$$eval('img', (imgs) => imgs.length);
  } catch (e) {
    seen.error = String(e) + ' at ' + page.url() + ': ' + (await page.content()).slice(0, 600);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(seen));
})();
