// End to end: a long job that ends while the window is in the background
// is told through the desktop's notification service. The program runs on
// a session bus of this test's own, on which a small stand-in (built here
// with the system's GIO) owns org.freedesktop.Notifications and reports
// every notification it is sent.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import {
  artifactsDir, cleanup, FatalError, launchBrowser, makeTestCA, makeVideo, openPage, sleep, startTavrel, tempDir, waitFor,
  type Tavrel, tavrelBin, serviceBin, useReferenceService,
} from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';
import { startReferenceService } from './referenceService';
import { startSlowLink, type SlowLink } from './slowLink';
import en from '../../frontend/src/i18n/en';

const bin = tavrelBin;
const useReference = useReferenceService;
const user = { username: 'ann', password: 'correct horse' };

let root: string;
let peer: SpeechPeer;
let link: SlowLink;
let bus: { address: string; pid: number } | null = null;
let standIn: ChildProcess | null = null;
let received: string[] = [];
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const snapshot = async () =>
  (await tavrel.call('StoreService', 'GetSnapshot')) as { workflow: { phase: string }; clips: { status: string }[] };

// A session bus of the test's own: dbus-daemon forks and prints its address and pid.
function startBus(): { address: string; pid: number } {
  const out = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' });
  const [address, pid] = out.trim().split('\n');
  return { address: address.trim(), pid: Number(pid) };
}

async function startStandIn(address: string): Promise<ChildProcess> {
  const exe = join(root, 'notifications');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-o', exe, join(__dirname, 'notifications.c'), ...flags], { stdio: 'pipe' });
  const proc = spawn(exe, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'pipe'] });
  let ready = false;
  let errors = '';
  let buffered = '';
  proc.stdout?.on('data', (d) => {
    buffered += d.toString();
    const lines = buffered.split('\n');
    buffered = lines.pop() ?? '';
    for (const line of lines) {
      if (line === 'ready') ready = true;
      else if (line.startsWith('notify\t')) received.push(line.slice('notify\t'.length));
    }
  });
  proc.stderr?.on('data', (d) => (errors += d.toString()));
  await waitFor('the notification stand-in to own its name', () => {
    if (proc.exitCode !== null) throw new FatalError(`the stand-in exited with ${proc.exitCode}: ${errors}`);
    return ready;
  }, 20000);
  return proc;
}

// Runs "Extract again" with the service's answers held back, so that the
// job takes longer than the page's threshold for a notification.
// Resolves with how long the veil was up.
async function longExtraction(whileRunning: () => Promise<void> = async () => undefined): Promise<number> {
  await page.getByRole('button', { name: en.extract.recalculate }).click();
  await page.locator('#busy-veil-message').waitFor({ timeout: 30000 });
  const began = Date.now();
  await whileRunning();
  await waitFor('the extraction to end', async () => ((await snapshot()).workflow.phase !== 'working' ? true : null), 120000, 250);
  return Date.now() - began;
}

beforeAll(async () => {
  root = tempDir('notify');
  mkdirSync(artifactsDir, { recursive: true });
  const tls = makeTestCA(root);
  peer = useReference
    ? await startReferenceService({ bin: serviceBin, dir: root, ...tls, ...user })
    : await startSpeechPeer({ ...tls, ...user });
  link = await startSlowLink(peer.origin);
  bus = startBus();
  standIn = await startStandIn(bus.address);
  tavrel = await startTavrel({ bin, serviceOrigin: link.origin, caFile: tls.caFile, root, busAddress: bus.address });
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url));
  const video = makeVideo(root, 'talk.mp4');

  await page.waitForURL('**/start', { timeout: 60000 });
  await page.getByLabel(en.login.username).fill(user.username);
  await page.getByLabel(en.login.password, { exact: true }).fill(user.password);
  await page.getByRole('button', { name: en.login.submit }).click();
  const newProject = page.getByRole('button', { name: en.app.newProject });
  await waitFor('New project to be allowed', () => newProject.isEnabled(), 60000);
  await newProject.click();
  await page.waitForURL('**/select');
  tavrel.pick(video);
  await page.getByRole('button', { name: en.select.source.choose }).click();
  await page.getByText('talk.mp4', { exact: true }).waitFor({ timeout: 30000 });
  const start = page.getByRole('button', { name: en.select.start });
  await waitFor('Start to be allowed', () => start.isEnabled(), 30000);
  await start.click();
  await page.waitForURL('**/render', { timeout: 240000 });
  await waitFor('the pipeline to finish', async () => {
    const s = await snapshot();
    return s.workflow.phase === 'idle' && s.clips.length > 0 && s.clips.every((c) => c.status === 'done');
  }, 240000, 250);
  await page.getByRole('button', { name: new RegExp(en.nav.extract) }).click();
  await page.waitForURL('**/extract');
}, 420000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await tavrel?.stop();
  standIn?.kill('SIGTERM');
  if (bus) {
    try {
      process.kill(bus.pid, 'SIGTERM');
    } catch {
      /* gone already */
    }
  }
  await link?.close();
  await peer?.close();
  if (process.env.TAVREL_E2E_KEEP) console.log(`kept ${root}`);
  else if (root) cleanup(root);
}, 60000);

describe('the desktop notification of a long job', () => {
  it('is not sent while the window has the focus', async () => {
    expect(await page.evaluate(() => document.hasFocus())).toBe(true);
    received = [];
    link.setDelay(7000);
    const took = await longExtraction();
    link.setDelay(0);
    expect(took).toBeGreaterThan(11000);
    await sleep(1500);
    expect(received).toEqual([]);
    expect(tavrel.log()).not.toContain('system: notification');
  }, 180000);

  it('is sent with the catalogue text when the job ends while the window is in the background', async () => {
    received = [];
    link.setDelay(7000);
    let other: Page | null = null;
    const took = await longExtraction(async () => {
      // Another page of the browser comes to the front; the focus the
      // automation keeps on every page by default is switched off first, so
      // the program's page has no focus, as a window behind another would.
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
      other = await context.newPage();
      await other.bringToFront();
      expect(await page.evaluate(() => document.hasFocus())).toBe(false);
    });
    link.setDelay(0);
    expect(took).toBeGreaterThan(11000);
    const line = await waitFor('the notification', () => received[0], 20000);
    expect(line).toBe(`Tavrel\t${en.app.name}\t${en.notify.extraction}`);
    await sleep(1000);
    expect(received).toHaveLength(1);
    await (other as Page | null)?.close();
    await page.bringToFront();
  }, 180000);
});
