// What every browser test shares: Debian's Chromium, headless, through
// playwright-core, in a fresh profile that is removed afterwards. Page errors
// are noted in `findings.errors`; at the end the findings are printed as one
// JSON line, and a run that threw exits 1 with the failure in `findings.failure`.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', '..', 'node_modules', 'playwright-core'));

// Runs `body(page)` in one browser page. Options: `timeout` (the page's default
// wait in milliseconds) and `viewport` (playwright's own when left out).
function runInChromium(findings, options, body) {
  async function main() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hkw-chromium-'));
    const launch = {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    };
    if (options.viewport) launch.viewport = options.viewport;
    const context = await chromium.launchPersistentContext(profile, launch);
    try {
      const page = await context.newPage();
      page.on('pageerror', (e) => findings.errors.push(String(e)));
      page.setDefaultTimeout(options.timeout);
      await body(page);
    } finally {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  }

  // The line goes out whole before the process ends, even into a pipe.
  const report = (status) => process.stdout.write(JSON.stringify(findings) + '\n', () => process.exit(status));
  main().then(() => report(0)).catch((e) => {
    findings.failure = String(e && e.stack || e);
    report(1);
  });
}

module.exports = { runInChromium };
