// The alert history in headless Chromium (Debian's, through playwright-core):
// the Live page's last alerts update over Socket.IO as a page comes in, and the
// History page shows the alert with its deliveries and a playable recording.
// usage: node browser_history.js BASE_URL SCREENSHOT_DIR
// Prints "ready" once the Live page is up, then one JSON line of findings.
const path = require('path');
const { runInChromium } = require('./browser_common');

const [base, shots] = process.argv.slice(2);
const findings = { errors: [] };

runInChromium(findings, { timeout: 120000, viewport: { width: 1280, height: 900 } }, async (page) => {
  await page.goto(base + '/');
  await page.waitForFunction(() => document.querySelector('.conn-state') &&
    document.querySelector('.conn-state').textContent.includes('Live'));
  await page.waitForSelector('#last-alerts li');
  findings.before = await page.textContent('#last-alerts');
  process.stdout.write('ready\n');

  // No reload: the alert arrives over Socket.IO, and its state follows the recording.
  await page.waitForFunction(() => {
    const s = document.querySelector('#last-alerts .history-alert .recording-state');
    return s && s.textContent === 'completed';
  });
  findings.live = await page.textContent('#last-alerts .history-alert .alert-names');
  await page.screenshot({ path: path.join(shots, 'index-last-alerts.png'), fullPage: true });

  await page.goto(base + '/history.html');
  await page.waitForFunction(() => {
    const d = document.querySelectorAll('#history .delivery');
    return d.length >= 2 && Array.from(d).every((e) => e.dataset.state !== 'pending');
  });
  findings.deliveries = await page.$$eval('#history .delivery', (els) => els.map((e) => e.textContent.trim()));
  findings.timeline = await page.textContent('#history .timeline');
  findings.audio = await page.evaluate(() => new Promise((resolve) => {
    const audio = document.querySelector('#history audio');
    audio.preload = 'auto';
    audio.muted = true;
    audio.addEventListener('loadedmetadata', () => resolve({ duration: audio.duration }), { once: true });
    audio.addEventListener('error', () => resolve({ error: audio.error && audio.error.message }), { once: true });
    audio.load();
  }));
  // The filter by tone set leaves nothing for another name.
  await page.fill('#tone-set', 'Nobody');
  await page.dispatchEvent('#tone-set', 'change');
  await page.waitForFunction(() => document.querySelectorAll('#history .history-alert').length === 0);
  findings.filtered = await page.textContent('#history');
  await page.fill('#tone-set', '');
  await page.dispatchEvent('#tone-set', 'change');
  await page.waitForSelector('#history .history-alert');
  await page.screenshot({ path: path.join(shots, 'history.png'), fullPage: true });
});
