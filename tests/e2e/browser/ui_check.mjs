// Drives the sample UI in Debian's Chromium as a person would, against the
// service at BASE_URL. Prints one "ok   - ..." or "FAIL - ..." line per
// check for browser_test.sh to count; exits non-zero only when it could not
// run to the end.
//
//   BASE_URL=http://127.0.0.1:58888/ SCREENSHOT=out.png PROFILE_DIR=/tmp/p node ui_check.mjs

import { chromium } from 'playwright-core';

const BASE_URL = process.env.BASE_URL || 'http://127.0.0.1:58888/';
const SCREENSHOT = process.env.SCREENSHOT || 'dashboard.png';
const PROFILE_DIR = process.env.PROFILE_DIR;
const WAIT_MS = 5000;
// The service resends the latest status every 5 s: two sends fit in 15 s.
const LIVE_WAIT_MS = 20000;

if (!PROFILE_DIR) {
  console.error('PROFILE_DIR must name a fresh directory');
  process.exit(2);
}
setTimeout(() => {
  console.log('FAIL - browser script finished in time');
  process.exit(1);
}, 80000).unref();

let failed = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   - ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`FAIL - ${name}`);
    console.log(`       ${String(err && err.message || err).split('\n')[0]}`);
  }
}
function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}

const context = await chromium.launchPersistentContext(PROFILE_DIR, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-proxy-server',
  ],
});
const page = context.pages()[0] || (await context.newPage());
// A broken page must fail fast, not wait out Playwright's 30 s per step.
page.setDefaultTimeout(WAIT_MS);

const scriptErrors = [];
page.on('pageerror', (err) => scriptErrors.push(err.message));
const apiCalls = [];
page.on('request', (req) => {
  if (req.url().includes('/pelix/api/')) apiCalls.push({ url: req.url(), auth: req.headers().authorization || '' });
});
const sockets = [];
page.on('websocket', (ws) => sockets.push(ws));

const text = (sel) => page.locator(sel).innerText();
const visible = (sel) => page.locator(sel).isVisible();
const storedToken = () => page.evaluate(() => sessionStorage.getItem('pelix.token'));
// Waits until the element's text contains the wanted text (or equals it, exact).
async function waitText(sel, want, { exact = false, timeout = WAIT_MS } = {}) {
  try {
    await page.waitForFunction(
      ([s, w, e]) => {
        const el = document.querySelector(s);
        const t = el ? el.textContent.trim() : '';
        return e ? t === w : t.includes(w);
      },
      [sel, want, exact],
      { timeout },
    );
  } catch {
    throw new Error(`${sel}: ${JSON.stringify(await page.locator(sel).textContent().catch(() => null))} ` +
                    `does not ${exact ? 'equal' : 'contain'} ${JSON.stringify(want)}`);
  }
}
async function waitVisible(sel) {
  await page.locator(sel).waitFor({ state: 'visible', timeout: WAIT_MS });
}
async function signIn(user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  await page.click('#sign-in-form button[type=submit]');
}
async function answer(value) {
  await page.fill('#security-answer', value);
  await page.click('#second-step-form button[type=submit]');
}
const firstClient = () => page.locator('#clients tbody tr:first-child td:first-child').innerText();

await page.goto(BASE_URL);

await check('the sign-in form is shown first', async () => {
  await waitVisible('#sign-in-form');
  expectEqual(await visible('#dashboard'), false, 'dashboard visible');
});

await check('a refused sign-in shows the service\'s message and the attempt count', async () => {
  await signIn('admin', 'not-the-password');
  await waitText('#sign-in-message', 'Login failed : invalid Username or Password');
  await waitText('#sign-in-message', 'failed attempts: 1 of 5');
  expectEqual(await visible('#dashboard'), false, 'dashboard visible');
  expectEqual(await storedToken(), null, 'stored token');
});

await check('a 2-step account is asked its security question', async () => {
  await signIn('alice', 'alice-lab');
  await waitVisible('#second-step-form');
  await waitText('#security-question', 'What is the name of your first pet?', { exact: true });
});

await check('a wrong answer is refused and the question stays', async () => {
  await answer('cat');
  await waitText('#sign-in-message', 'not accepted');
  expectEqual(await visible('#second-step-form'), true, 'second step visible');
});

let token = '';
await check('the right answer signs in and opens the dashboard', async () => {
  await answer('rex');
  await waitVisible('#dashboard');
  await waitText('#session-user', 'Signed in as alice', { exact: true });
  token = (await storedToken()) || '';
  if (!/^[\w-]+\.[\w-]+\.[\w-]+$/.test(token)) throw new Error(`stored token ${JSON.stringify(token)} is no JWT`);
});

await check('device name from the host', async () => {
  await waitText('#device-name', 'PELIX-LAB', { exact: true });
});

await check('firmware comparison: the package is newer', async () => {
  await waitText('#fw-hubapp', '1.3.0', { exact: true });
  await waitText('#fw-gatex', '1.2.3', { exact: true });
  await waitText('#fw-verdict', 'package carries newer firmware');
});

await check('LAN information from the router', async () => {
  await waitText('#lan', '192.168.100.1');
  await waitText('#lan', '255.255.255.0');
});

await check('client list: first page', async () => {
  await waitText('#clients-page', 'Page 1 of 3', { exact: true });
  expectEqual(await page.locator('#clients tbody tr').count(), 8, 'rows');
  expectEqual(await firstClient(), 'iPhone-1', 'first client');
  expectEqual(await page.locator('#clients-prev').isDisabled(), true, 'previous disabled');
  await waitText('#clients-total', '23 in all');
});

await check('API calls carry the token in the Authorization header', async () => {
  const call = apiCalls.find((c) => c.url.includes('/pelix/api/v1/clients?page=1'));
  if (!call) throw new Error('no client list request seen');
  expectEqual(call.auth, `Bearer ${token}`, 'Authorization');
});

await check('client list: next page', async () => {
  await page.click('#clients-next');
  await waitText('#clients-page', 'Page 2 of 3', { exact: true });
  expectEqual(await firstClient(), 'iPhone-9', 'first client');
  expectEqual(await page.locator('#clients-prev').isDisabled(), false, 'previous disabled');
});

await check('client list: last page, then back', async () => {
  await page.click('#clients-next');
  await waitText('#clients-page', 'Page 3 of 3', { exact: true });
  expectEqual(await page.locator('#clients tbody tr').count(), 7, 'rows');
  expectEqual(await page.locator('#clients-next').isDisabled(), true, 'next disabled');
  await page.click('#clients-prev');
  await waitText('#clients-page', 'Page 2 of 3', { exact: true });
});

await check('live status WebSocket carries the token in its query', async () => {
  if (!sockets.length) await page.waitForEvent('websocket', { timeout: WAIT_MS });
  const url = new URL(sockets[0].url());
  expectEqual(url.pathname, '/pelix/api/v1/ws/status', 'path');
  expectEqual(url.searchParams.get('token'), token, 'token');
});

await check('two live status updates arrive, the second newer', async () => {
  const count = () => page.evaluate(() => Number(document.getElementById('live-count').textContent));
  await page.waitForFunction(() => Number(document.getElementById('live-count').textContent) >= 1, null,
                             { timeout: LIVE_WAIT_MS });
  const first = Number(await text('#live-seq'));
  const seen = await count();
  await page.waitForFunction((n) => Number(document.getElementById('live-count').textContent) > n, seen,
                             { timeout: LIVE_WAIT_MS });
  const second = Number(await text('#live-seq'));
  if (!(first >= 1 && second > first)) throw new Error(`sequence ${first} then ${second}`);
  await waitText('#live-state', 'live', { exact: true });
  if (!/%$/.test(await text('#live-cpu'))) throw new Error(`cpu ${await text('#live-cpu')}`);
});

await check('screenshot of the dashboard', async () => {
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
});

await check('sign-out drops the token and closes the live feed', async () => {
  await page.click('#sign-out');
  await waitVisible('#sign-in-form');
  expectEqual(await visible('#dashboard'), false, 'dashboard visible');
  expectEqual(await storedToken(), null, 'stored token');
  await waitText('#sign-in-message', 'signed out');
  if (!sockets[0].isClosed()) await sockets[0].waitForEvent('close', { timeout: WAIT_MS });
});

await check('after a reload, the signed-out page stays signed out', async () => {
  await page.reload();
  await waitVisible('#sign-in-form');
  expectEqual(await visible('#dashboard'), false, 'dashboard visible');
});

await check('a lost-phone account gets its question from the second pass and signs in', async () => {
  await signIn('carol', 'carol-lab');
  await waitVisible('#second-step-form');
  await waitText('#security-question', 'In which city were you born?', { exact: true });
  await answer('paris');
  await waitVisible('#dashboard');
  await waitText('#session-user', 'Signed in as carol', { exact: true });
});

await check('no script errors on the page', async () => {
  if (scriptErrors.length) throw new Error(scriptErrors.join(' | '));
});

await context.close();
console.log(`browser script done (${failed} failed)`);
