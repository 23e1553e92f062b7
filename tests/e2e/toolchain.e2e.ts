// End to end: FFmpeg installed while the program runs. The program starts
// with a search path of one empty folder, so no FFmpeg is found; links to
// the real tools are then put there (as a package manager or an
// alternatives system puts them), and the setup screen's "Check again"
// turns the FFmpeg card ready without a restart. Media calls then work,
// and an ordinary failure does not drop the linked tools.
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { cleanup, launchBrowser, makeTestCA, openPage, startTavrel, tempDir, type Tavrel, tavrelBin } from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';

const bin = tavrelBin;

let root: string;
let tools: string;
let peer: SpeechPeer;
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;

interface ToolSnap {
  revision: number;
  phase: string;
  status: { ready: boolean; ffmpegPath: string; source: string; reason: string };
}

// The tool a name on this machine's search path finally leads to.
const realTool = (name: string) => realpathSync(execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim());

beforeAll(async () => {
  root = tempDir('toolchain');
  tools = join(root, 'tools');
  mkdirSync(tools);
  const tls = makeTestCA(root);
  peer = await startSpeechPeer({ ...tls, username: 'ann', password: 'pw' });
  tavrel = await startTavrel({ bin, serviceOrigin: peer.origin, caFile: tls.caFile, root, programPath: tools });
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url));
}, 120000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await tavrel?.stop();
  await peer?.close();
  if (root) cleanup(root);
}, 60000);

describe('FFmpeg installed after start', () => {
  it('is found by Check again, and media calls work at once', async () => {
    await page.waitForURL('**/start', { timeout: 60000 });
    const card = page.getByRole('region', { name: 'Video processing' });
    await card.getByText('Not ready: FFmpeg was not found on this computer.').waitFor({ timeout: 60000 });
    const checkAgain = card.getByRole('button', { name: 'Check again' });

    // Nothing there yet: still not ready, with a newer revision.
    const before = (await tavrel.call('FFmpegSetupService', 'GetSnapshot')) as ToolSnap;
    await checkAgain.click();
    await expect
      .poll(async () => ((await tavrel.call('FFmpegSetupService', 'GetSnapshot')) as ToolSnap).revision)
      .toBeGreaterThan(before.revision);
    await card.getByText('Not ready: FFmpeg was not found on this computer.').waitFor();

    symlinkSync(realTool('ffmpeg'), join(tools, 'ffmpeg'));
    symlinkSync(realTool('ffprobe'), join(tools, 'ffprobe'));
    await checkAgain.click();
    await card.getByText(/FFmpeg .* — found on this computer/).waitFor({ timeout: 60000 });
    await expect.poll(() => checkAgain.count()).toBe(0);
    const ready = (await tavrel.call('FFmpegSetupService', 'GetSnapshot')) as ToolSnap;
    expect(ready.phase).toBe('ready');
    expect(ready.status.source).toBe('path');
    expect(ready.status.ffmpegPath).toBe(join(tools, 'ffmpeg'));

    // The store's and the page's media calls go through the same provider.
    const video = join(root, 'clip.mp4');
    execFileSync(realTool('ffmpeg'), ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1',
      '-pix_fmt', 'yuv420p', video]);
    const info = (await tavrel.call('FFMPEGService', 'Probe', [video])) as { width: number; height: number };
    expect([info.width, info.height]).toEqual([160, 120]);

    // A missing video is the video's failure: the linked tools stay.
    await expect(tavrel.call('FFMPEGService', 'Probe', [join(root, 'missing.mp4')])).rejects.toThrow(/422/);
    expect(((await tavrel.call('FFmpegSetupService', 'GetSnapshot')) as ToolSnap).phase).toBe('ready');
    await page.reload();
    await page.getByRole('region', { name: 'Video processing' }).getByText(/FFmpeg .* — found on this computer/).waitFor();
  }, 180000);
});
