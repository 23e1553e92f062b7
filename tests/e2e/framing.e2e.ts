// End to end: the bridge listens on a loopback address of its own, so a
// page that another program serves on 127.0.0.1 is another site. In real
// Chromium such a page can neither frame the bridge's page, nor have the
// launch cookie sent with its requests, nor bomb the cookies the bridge
// receives.
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { cleanup, launchBrowser, makeTestCA, openPage, sleep, startTavrel, tavrelBin, tempDir, waitFor, type Tavrel } from './harness';

let root: string;
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let evil: http.Server;
let evilOrigin: string;

// What the hostile page does: frames the bridge's page, and sets 170
// cookies of 3.9 KB each for its own host.
const framePage = (target: string) => `<!doctype html><html><body>
<iframe id="f" src="${target}/"></iframe>
<script>
window.reach = () => new Promise((done) => { const i = new Image(); i.onload = i.onerror = () => done('sent'); i.src = '${target}/icon.png?' + Math.random(); });
for (let i = 0; i < 170; i++) document.cookie = 'bomb' + i + '=' + 'x'.repeat(3900) + '; path=/';
document.cookie = 'tavrel_token_${new URL(target).port}=planted; path=/';
</script></body></html>`;

beforeAll(async () => {
  root = tempDir('framing');
  const ca = makeTestCA(root);
  tavrel = await startTavrel({ bin: tavrelBin, serviceOrigin: 'https://127.0.0.1:9', caFile: ca.caFile, root });
  evil = http.createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(framePage(tavrel.origin));
  });
  await new Promise<void>((ok) => evil.listen(0, '127.0.0.1', ok));
  evilOrigin = `http://127.0.0.1:${(evil.address() as AddressInfo).port}`;
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url));
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  evil?.close();
  await tavrel?.stop();
  if (root) cleanup(root);
});

describe('the bridge on a loopback address of its own', () => {
  it('is not on 127.0.0.1', () => {
    const host = new URL(tavrel.url).hostname;
    expect(host).toMatch(/^127\.\d+\.\d+\.\d+$/);
    expect(host.startsWith('127.0.')).toBe(false);
  });

  it('cannot be framed or reached with its cookie from a page on 127.0.0.1, nor bombed', async () => {
    // Requests are noted as they go out; their headers are read later. A
    // refused frame's navigation may end in a process of its own whose
    // network events never all arrive, so its headers are not waited for.
    const sent: import('playwright-core').Request[] = [];
    const record = (r: import('playwright-core').Request) => {
      if (r.url().startsWith(tavrel.origin)) sent.push(r);
    };
    context.on('request', record);
    const hostile = await context.newPage();
    await hostile.goto(`${evilOrigin}/frame.html`);
    // The frame's navigation goes out and its answer is refused.
    await waitFor('the frame request', () => sent.find((r) => r.url() === `${tavrel.origin}/`));
    const framed = await waitFor('the frame', () => hostile.frames().find((f) => f !== hostile.mainFrame()));
    // Refused by its headers: the frame holds an error page, not ours.
    const inside = async () => framed.evaluate(() => `${location.href} ${document.querySelector('#root') ? 'app' : 'none'}`).catch((e) => `unreachable: ${e}`);
    await sleep(1000);
    const seen = await inside();
    expect(seen).not.toContain(tavrel.origin);
    expect(seen).not.toContain(' app');
    // What went out from the hostile page: cross-site, and without the
    // launch cookie. The headers are read from Chromium's own report of
    // what it sent, which comes whether or not the answer was refused.
    const cdp = await context.newCDPSession(hostile);
    const urls = new Map<string, string>();
    const wire = new Map<string, Record<string, string>>();
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
      wire.set(e.requestId, Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), String(v)])));
    });
    await cdp.send('Network.enable');
    await hostile.evaluate(() => (window as unknown as { reach: () => Promise<string> }).reach());
    const out = await waitFor('the headers of the hostile request', () =>
      [...wire].find(([id]) => urls.get(id)?.startsWith(`${tavrel.origin}/icon.png?`))?.[1]);
    expect(out['sec-fetch-site']).toBe('cross-site');
    expect(out.cookie ?? '').not.toContain('tavrel_token_');
    await cdp.detach();

    // The bombs landed on 127.0.0.1 only: the page reloads and calls work.
    const evilCookies = await context.cookies(evilOrigin);
    expect(evilCookies.length).toBeGreaterThan(100);
    const ours = await context.cookies(tavrel.origin);
    expect(ours.map((c) => c.name)).toEqual([`tavrel_token_${new URL(tavrel.origin).port}`]);
    expect(ours[0].value).toBe(tavrel.token);
    const refused: string[] = [];
    page.on('console', (m) => {
      if (m.text().includes('Content Security Policy')) refused.push(m.text());
    });
    const reload = await page.reload();
    expect(reload?.status()).toBe(200);
    // The page runs whole under its own policy.
    await expect.poll(() => page.evaluate(() => document.querySelector('#root')?.childElementCount ?? 0)).toBeGreaterThan(0);
    expect(refused).toEqual([]);
    context.off('request', record);
    await hostile.close();
  });
});
