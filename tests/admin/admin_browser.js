// A new administrator in headless Chromium (playwright-core): from a page
// behind the login to the login form, the one-time password, the password
// change, then users added (names that look like markup among them),
// opened with Edit, changed and deleted; a script dialog would count.
// Prints one JSON line of what the browser saw.
// usage: node admin_browser.js BROWSER BASE_URL ONE_TIME_PASSWORD
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, base, oneTime] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  const seen = { dialogs: 0, steps: [] };
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('dialog', async (d) => { seen.dialogs++; await d.dismiss(); });
    const step = async (name) => seen.steps.push(name + ' ' + new URL(page.url()).pathname.replace('/admin/', ''));

    await page.goto(base + 'users');
    await page.waitForURL(/login_page/);
    await step('asked');
    await page.fill('input[name=password]', oneTime);
    await Promise.all([page.waitForURL(/change_password_page/, { timeout: 20000 }), page.click('input[type=submit]')]);
    await step('login');
    const cookie = (await context.cookies()).find((c) => c.name === 'sid');
    seen.cookie = cookie ? [cookie.path, cookie.httpOnly, cookie.sameSite].join(' ') : 'none';
    await page.fill('input[name=oldpass]', oneTime);
    await page.fill('input[name=newpass1]', 'browser pw');
    await page.fill('input[name=newpass2]', 'browser pw');
    await Promise.all([page.waitForURL(/main_menu/, { timeout: 20000 }), page.click('input[type=submit]')]);
    await step('changed');

    const names = ['"><img src=x onerror=alert(1)>', "x';alert(1);'", 'plain'];
    for (const name of names) {
      await page.goto(base + 'users');
      await Promise.all([page.waitForURL(/edit_user/), page.click('button:has-text("Add")')]);
      await page.fill('input[name=username]', name);
      await page.fill('input[name=newpass1]', 'p');
      await page.fill('input[name=newpass2]', 'p');
      await Promise.all([page.waitForURL(/\/users/), page.click('input[type=submit]')]);
    }
    await step('added');
    seen.cells = await page.$$eval('td', (tds) => tds.filter((td) => !td.querySelector('button')).map((td) => td.textContent));
    seen.images = await page.$$eval('img', (imgs) => imgs.length);
    seen.edited = [];
    for (let i = 0; i < names.length; i++) {
      await page.goto(base + 'users');
      const buttons = await page.$$('button:has-text("Edit")');
      await Promise.all([page.waitForURL(/edit_user/), buttons[i].click()]);
      seen.edited.push(await page.inputValue('input[name=username]'));
    }
    // The last one opened gets a new password: the list stays as it was.
    await page.fill('input[name=newpass1]', 'q');
    await page.fill('input[name=newpass2]', 'q');
    await Promise.all([page.waitForURL(/\/users/), page.click('input[type=submit]')]);
    await page.goto(base + 'users');
    const deletes = await page.$$('button:has-text("Delete")');
    // Already on the list: wait for the delete's own answer, the list again.
    await Promise.all([page.waitForURL(/\/users\?from=/), deletes[0].click()]);
    await page.goto(base + 'users');
    seen.after = await page.$$eval('td', (tds) => tds.filter((td) => !td.querySelector('button')).map((td) => td.textContent));

    await page.goto(base + 'devices');
    await Promise.all([page.waitForURL(/edit_device/), page.click('button:has-text("Add")')]);
    await page.fill('#devid', '4242');
    await page.fill('input[name=newpass1]', 'd');
    await page.fill('input[name=newpass2]', 'd');
    await Promise.all([page.waitForURL(/\/devices/), page.click('input[type=submit]')]);
    seen.devices = await page.$$eval('td', (tds) => tds.filter((td) => !td.querySelector('button')).map((td) => td.textContent));
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(seen));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
