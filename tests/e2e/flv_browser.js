// Plays the unit's HTTP-FLV stream in headless Chromium with mpegts.js,
// through playwright-core: the player page and the script are handed to the
// browser as if the unit served them beside the stream (one origin), and
// the page reports once the video has played past the wanted time. Prints
// one JSON line: the video's time, its size and the player's error, if any.
// usage: node flv_browser.js BROWSER MPEGTS_JS ORIGIN STREAM_PATH SECONDS
const fs = require('fs');
const { chromium } = require('playwright-core');

(async () => {
  const [browserPath, scriptPath, origin, streamPath, seconds] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    await page.route(origin + '/player.html', (route) => route.fulfill({
      contentType: 'text/html',
      body: '<html><body><video id="v" muted autoplay></video><script src="/mpegts.js"></script><script>' +
        'window.playerError = "";' +
        'const p = mpegts.createPlayer({type: "flv", isLive: true, hasAudio: false, url: ' +
        JSON.stringify(origin + streamPath) + '});' +
        'p.on(mpegts.Events.ERROR, (t, d) => { window.playerError = t + " " + d; });' +
        'p.attachMediaElement(document.getElementById("v")); p.load(); p.play();' +
        '</script></body></html>',
    }));
    await page.route(origin + '/mpegts.js', (route) => route.fulfill({
      contentType: 'application/javascript', body: fs.readFileSync(scriptPath),
    }));
    await page.goto(origin + '/player.html', { timeout: 60000 });
    let state = {};
    try {
      await page.waitForFunction((s) => document.getElementById('v').currentTime > s, Number(seconds),
                                 { timeout: 60000 });
    } finally {
      state = await page.evaluate(() => {
        const v = document.getElementById('v');
        return { currentTime: v.currentTime, videoWidth: v.videoWidth, videoHeight: v.videoHeight,
                 error: window.playerError };
      });
      console.log(JSON.stringify(state));
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
