// The start page's device lists in headless Chromium: the refresh button shows
// the answer and reloads the lists, and a device plugged in meanwhile appears
// without any click. Prints one JSON line of findings.
// usage: node browser_refresh.js BASE_URL NEW_SINK_NAME  (PulseAudio in the environment)
const { execFileSync } = require('child_process');
const { runInChromium } = require('./browser_common');

const [base, sink] = process.argv.slice(2);
const findings = { errors: [] };

runInChromium(findings, { timeout: 30000 }, async (page) => {
  await page.goto(base + '/');
  await page.waitForFunction(() => document.querySelector('.conn-state') &&
    document.querySelector('.conn-state').textContent.includes('Live'));
  await page.waitForFunction(() => document.getElementById('output-device').options.length > 0);

  let listLoads = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/squelch_level')) listLoads += 1; });
  await page.click('#refresh-devices');
  findings.buttonWhileRunning = await page.textContent('#refresh-devices');
  const box = await page.waitForSelector('#messages .alert-success');
  findings.message = (await box.textContent()).trim();
  await page.waitForFunction(() => !document.getElementById('refresh-devices').disabled);
  findings.buttonAfter = await page.textContent('#refresh-devices');
  findings.listLoadsAfterClick = listLoads;

  execFileSync('pactl', ['load-module', 'module-null-sink', 'sink_name=' + sink]);
  await page.waitForFunction((name) => Array.from(document.getElementById('output-device').options)
    .some((o) => o.value === 'pulse - ' + name), sink);
  findings.outputs = await page.$$eval('#output-device option', (os) => os.map((o) => o.value));
  findings.statusLines = await page.$$eval('#status-lines li', (ls) => ls.map((l) => l.textContent));
});
