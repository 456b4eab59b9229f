// Drives the web interface in headless Chromium (Debian's, through
// playwright-core) and prints one JSON line of findings for the pytest side.
// usage: node browser_pages.js BASE_URL SCREENSHOT_DIR
const path = require('path');
const { runInChromium } = require('./browser_common');

const [base, shots] = process.argv.slice(2);
const findings = { errors: [] };

runInChromium(findings, { timeout: 15000, viewport: { width: 1280, height: 900 } }, async (page) => {
  // Start page: the live connection comes up through the official client.
  await page.goto(base + '/');
  await page.waitForFunction(() => document.querySelector('.conn-state') &&
    document.querySelector('.conn-state').textContent.includes('Live'));
  findings.live = true;
  findings.instance = await page.textContent('#instance-name');
  // Live values arrive from the detection loop.
  findings.audioEvents = await page.evaluate(() => new Promise((resolve) => {
    let n = 0;
    HarkwellSocket.socket.on('audio_data', () => { n += 1; if (n === 3) resolve(n); });
  }));
  // Live audio over UDP (a 1200 Hz tone the test streams): the readout follows it.
  await page.waitForFunction(() => {
    const f = parseFloat(document.getElementById('freq-readout').textContent);
    return Math.abs(f - 1200) < 12;
  }, null, { timeout: 30000 });
  findings.readout = parseFloat(await page.textContent('#freq-readout'));
  // The squelch slider: half way on the level scale is 181 in sample units.
  await page.waitForFunction(() => document.getElementById('squelch-value').textContent !== '–');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/squelch_level') && r.request().method() === 'POST');
  await page.evaluate(() => {
    const slider = document.getElementById('squelch-slider');
    slider.value = 50;
    slider.dispatchEvent(new Event('change'));
  });
  findings.squelchAnswer = await (await saved).json();
  await page.screenshot({ path: path.join(shots, 'index.png'), fullPage: true });

  // Tone sets: edit the description of Tone1 and save.
  await page.goto(base + '/editTones.html');
  await page.waitForSelector('[data-edit="Tone1"]');
  await page.click('[data-edit="Tone1"]');
  await page.fill('#t-description', 'Engine 7');
  await page.fill('#t-atone', '512.5');
  await page.screenshot({ path: path.join(shots, 'editTones.png'), fullPage: true });
  await page.click('#save-toneset');
  await page.waitForSelector('#messages .alert-success');
  findings.tonesRow = await page.textContent('#tone-table tbody tr:first-child');
  await page.click('[data-add="longTone"]');
  await page.fill('#t-description', 'Siren');
  await page.fill('#t-longtone', '1500');
  await page.click('#save-toneset');
  await page.waitForFunction(() => document.querySelectorAll('#tone-table tbody tr').length === 2);

  // Settings: change the instance name and the port, save.
  await page.goto(base + '/editConfig.html');
  await page.waitForFunction(() => document.getElementById('f-mp3_bitrate').value !== '');
  findings.passwordShown = await page.inputValue('#f-email_pwd');
  findings.remoteWarningAtFirst = await page.isVisible('#remote-warning');
  await page.selectOption('#f-allow_remote_access', '1');
  findings.remoteWarning = (await page.isVisible('#remote-warning')) ? await page.textContent('#remote-warning') : '';
  await page.selectOption('#f-allow_remote_access', '0');
  await page.fill('#f-instance_id', 'Station 9');
  await page.fill('#f-gui_remote_access_port', '18181');
  await page.screenshot({ path: path.join(shots, 'editConfig.png'), fullPage: true });
  await page.click('#save');
  await page.waitForSelector('#messages .alert-success');
  findings.version = await page.evaluate(() => fetch('api/version').then((r) => r.json()));

  // Recordings: listed, and the player can seek in one.
  await page.goto(base + '/listAudio.html');
  await page.waitForSelector('audio');
  findings.recordings = await page.$$eval('.recording-name', (els) => els.map((e) => e.textContent));
  findings.seek = await page.evaluate(() => new Promise((resolve) => {
    const audio = document.querySelector('audio');
    audio.preload = 'auto';
    audio.muted = true;
    audio.addEventListener('loadedmetadata', () => { audio.currentTime = 2.0; }, { once: true });
    audio.addEventListener('seeked', () => resolve({
      time: audio.currentTime, duration: audio.duration,
      seekableEnd: audio.seekable.length ? audio.seekable.end(0) : 0
    }), { once: true });
    audio.addEventListener('error', () => resolve({ error: audio.error && audio.error.message }), { once: true });
    audio.load();
  }));
  await page.screenshot({ path: path.join(shots, 'listAudio.png'), fullPage: true });

  // Logs: the current log is shown.
  await page.goto(base + '/showLog.html');
  await page.waitForFunction(() => document.getElementById('log-text').textContent.includes('Harkwell Version'));
  findings.logFiles = await page.$$eval('#log-files [data-name]', (els) => els.map((e) => e.dataset.name));
  await page.screenshot({ path: path.join(shots, 'showLog.png'), fullPage: true });

  for (const name of ['adminMessage', 'FFTtest']) {
    await page.goto(base + '/' + name + '.html');
    await page.waitForSelector('nav');
    await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  }

  // A phone-sized screen still shows the readout.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(base + '/');
  await page.waitForSelector('#freq-readout');
  findings.phoneReadoutWidth = await page.evaluate(() => document.getElementById('freq-readout').getBoundingClientRect().width);
  await page.screenshot({ path: path.join(shots, 'index-phone.png'), fullPage: true });
});
