// An administrator's forms in headless Chromium (playwright-core), one
// scenario a run: the sleep management, recordings backup, guest devices
// and recordings pages ("devices"), or the software updates, user area,
// server authentication, reports, resource limits and client options pages
// ("server"), or the access-level pages ("access", one "step" a run: each
// table's entry set, edited and deleted with unlisted users let in
// ("forms"), a user-device entry of "user" for "device" at Administrative
// ("raise"), unlisted users refused again ("refuse")). Forms are filled and submitted as a person would; what the
// pages then show is printed, one line a check. Names that look like markup
// must stay text: a script dialog or an image would count.
// usage: node admin_pages_browser.js BROWSER ARGUMENTS_FILE
// (the file holds JSON: base, password, scenario and the scenario's own).
// The devices and the tracker's datagram differ between a rig and a
// running unit: "sleep" and "backup" name the devices (17 and 12 unless
// given), and the datagram goes to 127.0.0.1 on "udp" or is sent by the
// command "send" (an argument vector; the datagram's text is appended).
const fs = require('fs');
const path = require('path');
const dgram = require('dgram');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const kWait = 60000;  // a loaded machine answers slowly: generous, but waited on events

// The cells of the table rows that hold no button, as text.
const cells = (page) =>
  page.$$eval('tr', (rows) => rows.map((r) => [...r.querySelectorAll('td')].filter((c) => !c.querySelector('button')).map((c) => c.textContent))
    .filter((r) => r.length && !r.every((t) => t === '')));

// Does the action, waits for the page it posts or links to, then for the
// page that page's redirect leads to.
async function follow(page, action, via, to) {
  await Promise.all([page.waitForURL(via, { timeout: kWait, waitUntil: 'commit' }), action()]);
  await page.waitForURL(to, { timeout: kWait });
}

// One tracker datagram offering the ID.
async function sendTracker(args, udp) {
  const text = 'imei:' + args.tracker + ',tracker;';
  if (args.send) {
    execFileSync(args.send[0], [...args.send.slice(1), text], { timeout: kWait });
    return;
  }
  await new Promise((done) => udp.send(Buffer.from(text), args.udp, '127.0.0.1', done));
}

async function devices(page, base, args, say) {
  const sleeper = String(args.sleep || 17), backup = String(args.backup || 12);
  // Sleep management: a stored device that is not connected.
  await page.goto(base + 'edit_device_sleep?devid=' + sleeper);
  say(await page.$$eval('select[name=devid] option', (os) => os.map((o) => [o.value, o.selected, o.textContent])));
  const fields = ['repeat_value', 'repeat_unit', 'repeat_hour', 'repeat_minute', 'until_year', 'until_month', 'until_day',
    'until_hour', 'until_minute'];
  const enabled = () => page.$$eval(fields.map((f) => '#' + f).join(','), (es) => es.filter((e) => !e.disabled).map((e) => e.id));
  for (const v of ['0', '1', '2', '3', '4', '2']) {
    await page.check(`input[name=sleep_action][value="${v}"]`);
    say(v + ': ' + (await enabled()).join(' '));
  }
  await page.selectOption('#repeat_hour', '7');
  await page.selectOption('#repeat_minute', '5');
  await follow(page, () => page.click('input[type=submit]'), /set_device_sleep_action/, /\/sleep_management$/);
  say(await cells(page));
  await follow(page, () => page.click('button:has-text("Change")'), new RegExp('edit_device_sleep\\?devid=' + sleeper),
    /edit_device_sleep/);
  await page.check('input[name=sleep_action][value="1"]');
  await page.fill('#repeat_value', '2');
  await page.selectOption('#repeat_unit', '1440');
  await follow(page, () => page.click('input[type=submit]'), /set_device_sleep_action/, /\/sleep_management$/);
  say((await cells(page)).map((r) => r.slice(0, 3)));
  await follow(page, () => page.click('button:has-text("Remove")'), /cancel_device_sleep/, /\/sleep_management$/);
  say((await page.textContent('body')).includes('No devices were found in the sleep management module.'));

  // Recordings backup of a connected device.
  await page.goto(base + 'edit_device_backup');
  say(await page.$$eval('select[name=devid] option', (os) => os.map((o) => o.textContent)));
  await page.selectOption('select[name=devid]', backup);
  await page.selectOption('select[name=ena]', '1');
  await page.selectOption('select[name=iface]', { label: 'Ethernet' });
  await follow(page, () => page.click('input[type=submit]'), /set_device_backup_attributes/, /\/device_backup_settings$/);
  say((await cells(page)).map((r) => r.slice(0, 5)));
  say(await page.getAttribute('meta[http-equiv=refresh]', 'content'));
  await follow(page, () => page.click('button:has-text("Change")'), new RegExp('edit_device_backup\\?devid=' + backup),
    /edit_device_backup/);
  await page.selectOption('select[name=ena]', '0');
  await follow(page, () => page.click('input[type=submit]'), /set_device_backup_attributes/, /\/device_backup_settings$/);
  say((await cells(page)).map((r) => r.slice(0, 5)));
  await follow(page, () => page.click('button:has-text("Remove")'), /cancel_device_backup/, /\/device_backup_settings$/);
  say((await page.textContent('body')).includes('No devices were found in the device backup map.'));

  // A tracker's datagram offers its hardware ID for registration.
  await page.goto(base + 'non-VRX-devices');
  const offered = async () => (await page.$$eval('button', (bs) => bs.map((b) => b.textContent)))
    .filter((t) => t.startsWith('Add ') && t !== 'Add Device');
  say(await offered());
  const udp = args.send ? null : dgram.createSocket('udp4');
  let add = [];
  for (let i = 0; i < 300 && !add.length; i++) {
    await sendTracker(args, udp);
    await page.waitForTimeout(100);
    await page.reload();
    add = await offered();
  }
  if (udp) udp.close();
  say(add.map((t) => t === 'Add ' + args.tracker));
  await follow(page, () => page.click('button:text-is("' + add[0].replace(/"/g, '\\"') + '")'), /edit_non_vrx_device\?guid=/,
    /edit_non_vrx_device/);
  say(await page.inputValue('input[name=guid]') === args.tracker);
  await page.fill('input[name=devid]', '5');
  await page.fill('input[name=devname]', args.name);
  await page.check('input[name=location]');
  await follow(page, () => page.click('input[type=submit]'), /set_non_vrx_device/, /\/non-VRX-devices$/);
  say((await cells(page)).map((r) => r.map((t) => t === args.tracker ? 'the tracker' : t === args.name ? 'the name' : t)));
  say(await offered());

  // Recordings: an odd threshold kept by an unchanged form, a new folder.
  await page.goto(base + 'config_recordings');
  const threshold = () => page.$eval('#filesize',
    (e) => [e.value, e.form.querySelector('select[onchange^="filesize"]').selectedOptions[0].textContent]);
  say(await threshold());
  await follow(page, () => page.click('input[type=submit]'), /set_recording_params/, /\/main_menu$/);
  await page.goto(base + 'config_recordings');
  say(await threshold());
  await page.fill('input[name=recdir]', args.folder);
  await follow(page, () => page.click('input[type=submit]'), /set_recording_params/, /\/main_menu$/);
  await page.goto(base + 'config_recordings');
  say(await page.inputValue('input[name=recdir]') === args.folder, await threshold());
}

async function server(page, base, args, say) {
  // Software updates: the list from the updates map, the switch, an upload
  // with its progress frame, a delete.
  await page.goto(base + 'software_updates_list');
  const list = async () => [(await page.textContent('p')).split('.')[0], (await cells(page)).map((r) => r.join(' | '))];
  say(await list());
  await follow(page, () => page.click('button:text-is("Enable")'), /enable_software_updates/, /\/software_updates_list$/);
  say((await list())[0]);
  await follow(page, () => page.click('button:text-is("Upload")'), /upload_software_file/, /upload_software_file/);
  let progressSeen;
  const progress = new Promise((done) => { progressSeen = done; });
  page.on('request', (r) => { if (r.url().includes('/queries/transfer_progress')) progressSeen(new URL(r.url())); });
  // The upload is held until the progress frame asked for its figures.
  await page.route(/software_file_content/, async (route) => {
    let timer;
    await Promise.race([progress, new Promise((done) => { timer = setTimeout(done, kWait); })]);
    clearTimeout(timer);
    await route.continue();
  });
  await page.setInputFiles('input[name=file]', args.upload);
  await follow(page, () => page.click('input[type=submit]'), /software_file_content/, /\/software_updates_list$/);
  const url = await Promise.race([progress, Promise.resolve(null)]);
  say(url ? [url.origin === new URL(base).origin, url.pathname, /^\?context_id=\d+$/.test(url.search)] : 'no progress frame');
  say((await list())[1]);
  const uploaded = path.basename(args.upload);
  await follow(page, () => page.click('tr:has(td:text-is("' + uploaded + '")) button:text-is("Delete")'),
    new RegExp('del_software_update_file\\?filename=' + uploaded.replace(/\./g, '\\.')), /\/software_updates_list$/);
  say((await list())[1].length);
  await follow(page, () => page.click('button:text-is("Disable")'), /enable_software_updates/, /\/software_updates_list$/);
  say((await list())[0]);

  // The users folder, kept as typed.
  await page.goto(base + 'config_user_area');
  await page.fill('input[name=users_dir]', args.name);
  await follow(page, () => page.click('input[type=submit]'), /configure_user_area/, /\/main_menu$/);
  await page.goto(base + 'config_user_area');
  say(await page.inputValue('input[name=users_dir]') === args.name);

  // Server authentication: a certificate and key pasted in; the key never
  // comes back, and the unchanged form keeps it.
  await page.goto(base + 'server_authentication');
  await page.check('input[name=has_certificate]');
  await page.fill('#certificate', fs.readFileSync(args.certificate, 'utf8'));
  await page.check('input[name=has_key]');
  await page.fill('#priv_key', fs.readFileSync(args.key, 'utf8'));
  await follow(page, () => page.click('input[type=submit]'), /set_server_authentication/, /\/main_menu$/);
  await page.goto(base + 'server_authentication');
  const body = fs.readFileSync(args.key, 'utf8').split('\n').filter((l) => l && !l.includes('-')).join('');
  const html = await page.content();
  say(html.includes(body.slice(0, 32)), html.includes(body.slice(-32)), await page.inputValue('#priv_key'));
  await follow(page, () => page.click('input[type=submit]'), /set_server_authentication/, /\/main_menu$/);

  // Reports: plain text within its bound.
  const report = await page.goto(base + 'report_main_scheduler');
  const text = await report.text();
  say(report.headers()['content-type'], text.length <= 65536, text.includes('cookies cleanup'));

  // Resource limits: the pool and the input threads chosen from their lists.
  await page.goto(base + 'resource_limits');
  const pools = await page.$$eval('#sel_packets_pool_size option', (os) => os.map((o) => o.value));
  say(pools[0], pools.length > 1);
  await page.selectOption('#sel_packets_pool_size', pools[1]);
  await follow(page, () => page.click('#sel_packets_pool_size ~ button'), /set_packets_pool_size\?size=/, /\/resource_limits$/);
  say((await page.$eval('#sel_packets_pool_size', (s) => s.value)) === pools[1]);
  if (args.threads) {
    await page.selectOption('#sel_input_threads_count', '2');
    await follow(page, () => page.click('#sel_input_threads_count ~ button'), /set_num_input_threads\?num=2/, /\/resource_limits$/);
    say(await page.$eval('#sel_input_threads_count', (s) => s.value));
  }

  // Client options last: from then on no plain connection is taken, so
  // the redirect's own page is not followed.
  await page.goto(base + 'clients');
  await page.uncheck('input[name=p2p]');
  await page.uncheck('input[name=allow_insecure]');
  await page.check('input[name=allow_secure]');
  let answered;
  const answer = new Promise((done) => { answered = done; });
  await page.route(/set_client_options/, async (route) => {
    const response = await route.fetch();
    answered([response.status(), (await response.text()).includes("url=main_menu'")]);
    await route.fulfill({ response });
  });
  await page.click('input[type=submit]');
  say(...(await answer));
}

// Adds an entry with the form at `form`, edits it to the second level,
// deletes it; the list's rows after each step, then the empty list's text.
async function accessTable(page, base, form, list, choose, levels, say) {
  const listed = new RegExp('/' + list + '(\\?from=\\d+)?$');
  await page.goto(base + form);
  await choose();
  await page.selectOption('select[onchange*="level"]', levels[0]);
  await follow(page, () => page.click('input[type=submit]'), /set_/, listed);
  say(await cells(page));
  await follow(page, () => page.click('button:has-text("Edit")'), /edit_/, /edit_/);
  await page.selectOption('select[onchange*="level"]', levels[1]);
  await follow(page, () => page.click('input[type=submit]'), /set_/, listed);
  say(await cells(page));
  await follow(page, () => page.click('button:has-text("Delete")'), /del/, listed);
  say(await page.textContent('p'));
}

async function access(page, base, args, say) {
  const user = () => page.selectOption('select[onchange*="username"]', args.user);
  const device = () => page.selectOption('select[onchange*="devid"]', String(args.device));
  const unlisted = async (check) => {
    await page.goto(base + 'default_user_device_access_form');
    say(await page.isChecked('input[name=allow_unlisted_users]'));
    if (check === 'level') await page.selectOption('select[onchange*="level"]', 'Passive');
    await (check === 'uncheck' ? page.uncheck('input[name=allow_unlisted_users]')
      : page.check('input[name=allow_unlisted_users]'));
    await follow(page, () => page.click('input[type=submit]'), /set_default_user_device_access/, /\/main_menu$/);
    await page.goto(base + 'default_user_device_access_form');
    say(await page.isChecked('input[name=allow_unlisted_users]'),
      await page.$eval('select[onchange*="level"]', (e) => e.selectedOptions[0].textContent));
  };
  if (args.step === 'forms') {
    await accessTable(page, base, 'edit_def_device_access', 'default_device_access', device, ['Active', 'Advanced'], say);
    await accessTable(page, base, 'edit_def_user_access', 'default_user_access', user, ['Aware', 'Location Aware'], say);
    await accessTable(page, base, 'edit_user_device_access', 'user_device_access',
      async () => { await user(); await device(); }, ['Passive', 'Active'], say);
    await unlisted('level');
  } else if (args.step === 'raise') {
    await page.goto(base + 'edit_user_device_access');
    await user();
    await device();
    await page.selectOption('select[onchange*="level"]', 'Administrative');
    await follow(page, () => page.click('input[type=submit]'), /set_user_device_access_level/, /\/user_device_access$/);
    say(await cells(page));
  } else {
    await unlisted('uncheck');
  }
}

(async () => {
  const [browserPath, argsFile] = process.argv.slice(2);
  const args = JSON.parse(fs.readFileSync(argsFile, 'utf8'));
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  const lines = [];
  let dialogs = 0, images = 0;
  const say = (...values) => lines.push(values.map((v) => typeof v === 'string' ? v : JSON.stringify(v)).join(' '));
  try {
    const page = await (await browser.newContext()).newPage();
    page.setDefaultTimeout(kWait);
    page.on('dialog', async (d) => { dialogs++; await d.dismiss(); });
    page.on('load', async () => { try { images += await page.$$eval('img', (is) => is.length); } catch (e) { /* gone */ } });
    await page.goto(args.base + 'main_menu');
    await page.waitForURL(/login_page/);
    await page.fill('input[name=password]', args.password);
    await Promise.all([page.waitForURL(/change_password_page|main_menu/), page.click('input[type=submit]')]);
    await ({ devices, server, access }[args.scenario])(page, args.base, args, say);
  } finally {
    await browser.close();
  }
  say('dialogs ' + dialogs + ' images ' + images);
  console.log(lines.join('\n'));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
