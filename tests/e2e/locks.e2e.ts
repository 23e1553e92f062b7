// End to end: a project folder on a file system that keeps no locks. The
// program runs with a preloaded flock that fails with ENOLCK for the
// project lock files (tests/support/nolocks.cpp, the only fake here, as on
// an NFS mount whose lock service is gone); the project still opens, and
// the page says, until dismissed, that nothing protects its folder.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { buildDir, cleanup, launchBrowser, makeTestCA, openPage, startTavrel, tempDir, type Tavrel, tavrelBin } from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';

const preload = join(buildDir, 'tests/support/libtavrel_nolocks.so');

let root: string;
let peer: SpeechPeer;
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  if (!existsSync(preload)) throw new Error(`${preload} is missing: build the C++ tests first`);
  root = tempDir('locks');
  const tls = makeTestCA(root);
  peer = await startSpeechPeer({ ...tls, username: 'ann', password: 'pw' });
  tavrel = await startTavrel({ bin: tavrelBin, serviceOrigin: peer.origin, caFile: tls.caFile, root, env: { LD_PRELOAD: preload } });
  browser = await launchBrowser();
}, 120000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await tavrel?.stop();
  await peer?.close();
  if (root) cleanup(root);
}, 60000);

describe('a project folder without locks', () => {
  it('opens, and the page warns that nothing protects it, in a notice that stays', async () => {
    await tavrel.call('StoreService', 'NewProject');
    const snap = (await tavrel.call('StoreService', 'GetSnapshot')) as { unlocked?: boolean; project: { outputDir: string } };
    expect(snap.unlocked).toBe(true);
    ({ context, page } = await openPage(browser, tavrel.url));
    const warning = page.getByText(
      `The project folder ${snap.project.outputDir} is on a file system without locks, so nothing stops another program `
        + 'from changing it at the same time.',
      { exact: false },
    );
    await warning.waitFor({ timeout: 60000 });
    // Still there a while later: it is not a passing message.
    await page.waitForTimeout(8000);
    await expect.poll(() => warning.count()).toBe(1);
  });
});
