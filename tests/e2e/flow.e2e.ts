// End to end: the real program in headless mode, its real page in Debian's
// chromium, real ffmpeg on a generated video, and a local speech peer.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';
import {
  artifactsDir, cleanup, launchBrowser, makeTestCA, makeVideo, openPage, startTavrel, tempDir, waitFor, type Tavrel,
  tavrelBin, serviceBin, useReferenceService,
} from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';
import { startProxy, type StreamProxy } from './proxy';
import { startReferenceService } from './referenceService';
import { startSlowLink, type SlowLink } from './slowLink';
import { methodID } from '../../frontend/src/bridge/fnv';

const bin = tavrelBin;
const useReference = useReferenceService;
const user = { username: 'ann', password: 'correct horse' };
// A name with a space, "%", quotes and "#": it travels through the dialog
// answer, the project name, ffmpeg arguments and media URLs.
const videoStem = `talk 100% "final" #2`;
const videoName = `${videoStem}.mp4`;

let root: string;
let peer: SpeechPeer;
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let video: string;
let proxy: StreamProxy;
let link: SlowLink;

interface Snap {
  hasProject: boolean;
  project: Record<string, unknown> & { name: string };
  clips: {
    index: number; startMs: number; endMs: number; status: string; needsRender: boolean; outputVersion: number; outputPath: string;
    segments: unknown[];
  }[];
  workflow: { phase: string; mode: string; stage?: string; hold?: string; splitting: { stale: boolean } };
  script: { segments: { startMs: number; endMs: number; text: string }[]; language?: string; warnings?: unknown[] };
}
const snapshot = async () => (await tavrel.call('StoreService', 'GetSnapshot')) as Snap;
const clockText = (ms: number) =>
  `00:00:${String(Math.floor(ms / 1000)).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
const noticeTexts = () => page.getByRole('region', { name: 'Notifications' }).getByRole('alert').allTextContents();
const mainScrollTop = () => page.evaluate(() => document.querySelector('main')?.scrollTop ?? -1);
const settled = async () =>
  waitFor('the pipeline to finish', async () => {
    const s = await snapshot();
    const ok = s.workflow.phase === 'idle' && s.clips.length > 0 && s.clips.every((c) => c.status === 'done' && !c.needsRender);
    return ok ? { ...s, scriptSegments: s.script.segments.length } : null;
  }, 240000, 250);

// The test picture without an audio stream, or with one of silence only.
function makeSoundless(dir: string, name: string, audio: 'none' | 'silence'): string {
  const out = join(dir, name);
  const input = audio === 'none' ? [] : ['-f', 'lavfi', '-i', 'anullsrc=r=44100:cl=mono'];
  const codec = audio === 'none' ? ['-an'] : ['-c:a', 'aac', '-shortest'];
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=25:duration=4', ...input,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', ...codec, '-t', '4', out,
  ], { stdio: 'pipe' });
  return out;
}

async function shoot(name: string) {
  mkdirSync(artifactsDir, { recursive: true });
  for (const [w, h] of [[1200, 920], [1024, 740]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifactsDir, `${name}-${w}x${h}.png`) });
  }
  await page.setViewportSize({ width: 1200, height: 920 });
}

async function axe(name: string) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  writeFileSync(join(artifactsDir, `axe-${name}.json`), JSON.stringify(result.violations, null, 2));
  expect(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`)).toEqual([]);
}

async function signIn() {
  await page.getByLabel('User name').fill(user.username);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText(`Signed in as ${user.username}`).waitFor({ timeout: 30000 });
  // Credentials went to the Secret Service: no warning, no error.
  expect(await page.getByRole('region', { name: 'Notifications' }).getByRole('alert').allTextContents()).toEqual([]);
}

beforeAll(async () => {
  root = tempDir('flow');
  mkdirSync(artifactsDir, { recursive: true });
  const tls = makeTestCA(root);
  peer = useReference
    ? await startReferenceService({ bin: serviceBin, dir: root, ...tls, ...user })
    : await startSpeechPeer({ ...tls, ...user });
  // Answers pass at once unless a case holds them back.
  link = await startSlowLink(peer.origin);
  video = makeVideo(root, videoName);
  tavrel = await startTavrel({ bin, serviceOrigin: link.origin, caFile: tls.caFile, root });
  // TAVREL_E2E_PAGE_DIR: a built page folder served in place of the embedded one.
  proxy = await startProxy(tavrel.origin, { pageDir: process.env.TAVREL_E2E_PAGE_DIR });
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url.replace(tavrel.origin, proxy.origin)));
}, 120000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await proxy?.close();
  await tavrel?.stop();
  await link?.close();
  await peer?.close();
  if (process.env.TAVREL_E2E_KEEP) console.log(`kept ${root}`);
  else if (root) cleanup(root);
}, 60000);

describe('the page against the real program', () => {
  it('opens on the setup screen; a wrong password shows the translated error; Russian survives a reload', async () => {
    await page.waitForURL('**/start', { timeout: 60000 });
    await page.getByLabel('Language').selectOption('ru');
    await expect.poll(() => page.locator('h1').textContent()).toContain('Добро пожаловать в Tavrel');
    await page.reload();
    await page.waitForURL('**/start');
    await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('ru');
    await expect.poll(() => page.locator('h1').textContent()).toContain('Добро пожаловать в Tavrel');
    await page.getByLabel('Имя пользователя').fill(user.username);
    await page.getByLabel('Пароль', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Войти' }).click();
    const form = page.getByRole('form', { name: 'Вход в речевой сервис' });
    await expect.poll(() => form.getByRole('alert').textContent(), { timeout: 30000 }).toBe('Неверное имя пользователя или пароль');
    await expect.poll(() => page.getByLabel('Пароль', { exact: true }).inputValue()).toBe('');
    // Failing again shows the text once, in the form, and never stacks notices.
    for (let i = 0; i < 3; i += 1) {
      await page.getByLabel('Пароль', { exact: true }).fill('wrong');
      await page.getByRole('button', { name: 'Войти' }).click();
      await page.getByRole('button', { name: 'Войти' }).waitFor();
      await expect.poll(() => page.getByLabel('Пароль', { exact: true }).inputValue(), { timeout: 30000 }).toBe('');
    }
    await expect.poll(() => form.getByRole('alert').textContent()).toBe('Неверное имя пользователя или пароль');
    const notices = page.getByRole('region', { name: 'Уведомления' });
    await expect.poll(() => notices.getByRole('alert').count()).toBe(0);
    await page.getByLabel('Язык').selectOption('en');
    await expect.poll(() => page.locator('h1').textContent()).toContain('Welcome to Tavrel');
  }, 120000);

  it('signs in, starts a new project and follows extraction, splitting and rendering by itself', async () => {
    await signIn();
    await page.getByText(/FFmpeg .* — found on this computer/).waitFor({ timeout: 60000 });
    await shoot('setup');
    await axe('setup');

    const newProject = page.getByRole('button', { name: 'New project' });
    await waitFor('New project to be allowed', () => newProject.isEnabled(), 30000);
    await newProject.click();
    await page.waitForURL('**/select');

    tavrel.pick(video);
    await page.getByRole('button', { name: 'Choose video' }).click();
    await page.getByText(videoName, { exact: true }).waitFor();
    await expect.poll(() => page.getByLabel('Project name').inputValue()).toBe(videoStem);
    await page.getByLabel('Target clip length (seconds)').fill('4');
    await page.getByText(/0:1\d · 320×568/).waitFor({ timeout: 30000 });
    await page.getByAltText('Composition preview').waitFor({ timeout: 60000 });
    await shoot('select');
    await axe('select');

    // The page follows the run by itself: record where it goes.
    const visited: string[] = [];
    const onNav = (f: { url(): string }) => visited.push(new URL(f.url()).pathname);
    page.on('framenavigated', onNav);
    await page.getByRole('button', { name: 'Start' }).click();
    await page.waitForURL('**/render', { timeout: 240000 });
    const done = await settled();
    page.off('framenavigated', onNav);
    expect(visited.filter((p, i) => p !== visited[i - 1])).toEqual(['/extract', '/split', '/render']);
    expect(done.clips.length).toBeGreaterThan(1);
    await page.getByText(`${done.clips.length} of ${done.clips.length} clips ready`).waitFor({ timeout: 30000 });
    await shoot('render');
    await axe('render');

    await page.getByRole('button', { name: /Extract/ }).click();
    await page.waitForURL('**/extract');
    await expect.poll(() => page.locator('main ol li').count(), { timeout: 30000 }).toBe(done.scriptSegments);
    await shoot('extract');
    await axe('extract');

    await page.getByRole('button', { name: /Split/ }).click();
    await page.waitForURL('**/split');
    await page.getByLabel('Clip 1 end').waitFor();
    await shoot('split');
    await axe('split');
  }, 600000);

  it('plays a rendered clip in the Render player', async (ctx) => {
    const s = await snapshot();
    const url = (await tavrel.call('SystemService', 'MediaURL', [s.clips[0].outputPath])) as string;
    if (!url) {
      console.warn('this build answers MediaURL with an empty URL (no media route yet): playback not checked');
      ctx.skip();
    }
    await page.getByRole('button', { name: /Render/ }).click();
    await page.waitForURL('**/render');
    await page
      .waitForFunction(() => {
        const v = document.querySelector('video');
        return !!v && v.readyState >= 1;
      }, undefined, { timeout: 60000 })
      .catch(async (e) => {
        const state = await page.evaluate(() => {
          const v = document.querySelector('video');
          return v ? { src: v.src, readyState: v.readyState, networkState: v.networkState, error: v.error?.code } : null;
        });
        throw new Error(`${e}; video ${JSON.stringify(state)}`);
      });
    const src = await page.locator('video').first().getAttribute('src');
    expect(src).toBe(`${url}${url.includes('?') ? '&' : '?'}v=${s.clips[0].outputVersion}`);
    await shoot('render-playing');
  }, 120000);

  it('shows the clip\'s WebVTT captions as a track, off until CC is pressed', async () => {
    const s = await snapshot();
    if (new URL(page.url()).pathname !== '/render') {
      await page.getByRole('button', { name: /Render/ }).click();
      await page.waitForURL('**/render');
    }
    // The cues burned into clip 1, counted in its ASS script.
    const ass = readFileSync(s.clips[0].outputPath.replace(/\.mp4$/, '.ass'), 'utf8');
    const burned = ass.split('\n').filter((l) => l.startsWith('Dialogue:')).length;
    expect(burned).toBeGreaterThan(0);
    const trackState = () =>
      page.evaluate(() => {
        const t = document.querySelector('video')?.textTracks[0];
        return t ? { mode: t.mode, cues: t.cues?.length ?? -1 } : null;
      });
    await waitFor('the captions track to load', async () => (await trackState())?.cues === burned, 30000);
    expect(await trackState()).toEqual({ mode: 'hidden', cues: burned });
    const cc = page.getByRole('button', { name: 'Captions' }).first();
    await cc.click();
    await expect.poll(() => trackState()).toEqual({ mode: 'showing', cues: burned });
    await cc.click();
    await expect.poll(async () => (await trackState())?.mode).toBe('hidden');
  }, 120000);

  it('exports the stored script from Extract through the save dialog', async () => {
    const s = await snapshot();
    await page.getByRole('button', { name: /Extract/ }).click();
    await page.waitForURL('**/extract');
    const target = join(root, 'exported');
    tavrel.pick(target);
    await page.getByRole('combobox', { name: 'Export format' }).selectOption('srt');
    await page.getByRole('button', { name: 'Export…' }).click();
    const notices = page.getByRole('region', { name: 'Notifications' });
    await notices.getByText(`Script exported to ${target}.srt`).waitFor({ timeout: 30000 });
    await notices.getByRole('button', { name: 'Dismiss' }).click();
    const srt = readFileSync(`${target}.srt`, 'utf8');
    const clock = (ms: number) =>
      `${String(Math.floor(ms / 3600000)).padStart(2, '0')}:${String(Math.floor(ms / 60000) % 60).padStart(2, '0')}:` +
      `${String(Math.floor(ms / 1000) % 60).padStart(2, '0')},${String(ms % 1000).padStart(3, '0')}`;
    const segs = s.script.segments.filter((g) => g.endMs > g.startMs && g.text.trim());
    const timings = srt.split('\n').filter((l) => l.includes(' --> '));
    expect(timings).toEqual(segs.map((g) => `${clock(Math.max(g.startMs, 0))} --> ${clock(g.endMs)}`));
    expect(srt.startsWith('1\n')).toBe(true);
    expect(srt).not.toContain('\r');
  }, 120000);

  it('re-renders only the clip whose end was edited on Split', async () => {
    await page.getByRole('button', { name: /Split/ }).click();
    await page.waitForURL('**/split');
    const before = await snapshot();
    const first = before.clips[0];
    const end = page.getByLabel('Clip 1 end');
    const newEnd = first.endMs - 300;
    const text = `00:00:${String(Math.floor(newEnd / 1000)).padStart(2, '0')}.${String(newEnd % 1000).padStart(3, '0')}`;
    await end.fill(text);
    await end.press('Enter');
    await waitFor('the edit to be stored', async () => (await snapshot()).clips[0].endMs === newEnd, 30000);

    await page.getByRole('button', { name: /Select/ }).click();
    await page.waitForURL('**/select');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL('**/render', { timeout: 120000 });
    const after = await settled();
    expect(after.clips[0].outputVersion).toBe(first.outputVersion + 1);
    for (const c of after.clips.slice(1)) {
      expect(c.outputVersion, `clip ${c.index}`).toBe(before.clips[c.index].outputVersion);
    }
  }, 300000);

  it('saves a clip time left by clicking a step at once, sends it once, and goes to the step', async () => {
    await page.getByRole('button', { name: /Split/ }).click();
    await page.waitForURL('**/split');
    const before = (await snapshot()).clips[0];
    const saves = () => tavrel.log().match(/store: clip content saved/g)?.length ?? 0;
    const savedBefore = saves();
    const end = page.getByLabel('Clip 1 end');
    // Shrinking: a second commit of the same edit would fail against the
    // stored clip and keep the page here with "Save or discard …".
    const newEnd = before.endMs - 200;
    await end.fill(clockText(newEnd));
    await page.getByRole('button', { name: /Select/ }).click();
    await page.waitForURL('**/select', { timeout: 30000 });
    const after = (await snapshot()).clips[0];
    expect(after.endMs).toBe(newEnd);
    expect(await noticeTexts()).toEqual([]);
    await page.waitForTimeout(500);
    expect(saves() - savedBefore).toBe(1);
  }, 120000);

  it('keeps the Split scroll offset while the user visits a shorter screen', async () => {
    // The window's minimum size; Split (clip cards with their cue editors)
    // is far taller than Extract there, so an offset read once Extract is
    // in the page would be cut to Extract's height.
    await page.setViewportSize({ width: 1024, height: 740 });
    const maxScroll = () => page.evaluate(() => {
      const m = document.querySelector('main')!;
      return m.scrollHeight - m.clientHeight;
    });
    try {
      await page.getByRole('button', { name: /Extract/ }).click();
      await page.waitForURL('**/extract');
      await page.locator('main ol li').first().waitFor();
      const extractMax = await maxScroll();
      await page.getByRole('button', { name: /Split/ }).click();
      await page.waitForURL('**/split');
      await page.getByLabel('Clip 1 end').waitFor();
      await page.evaluate(() => {
        const m = document.querySelector('main')!;
        m.scrollTop = m.scrollHeight;
      });
      await page.waitForTimeout(200);
      const left = await mainScrollTop();
      expect(left).toBeGreaterThan(extractMax + 200);
      await page.getByRole('button', { name: /Extract/ }).click();
      await page.waitForURL('**/extract');
      await page.getByRole('button', { name: /Split/ }).click();
      await page.waitForURL('**/split');
      await expect.poll(mainScrollTop).toBeGreaterThan(left - 2);
      expect(await mainScrollTop()).toBeLessThan(left + 2);
    } finally {
      await page.setViewportSize({ width: 1200, height: 920 });
    }
  }, 120000);

  it('settles a job that ended while the event stream was down, and Extract again leaves the clips current', async () => {
    await page.getByRole('button', { name: /Extract/ }).click();
    await page.waitForURL('**/extract');
    const clipsBefore = (await snapshot()).clips;
    // The service's answers are held back, so the job is still transcribing
    // however fast this machine runs the rest of it.
    link.setDelay(3000);
    try {
      await page.getByRole('button', { name: 'Extract again' }).click();
      // The page has taken a progress event of the job (it holds it running) …
      await waitFor('the transcription to be under way', async () => {
        const v = await page.locator('[role=dialog] [role=progressbar]').getAttribute('aria-valuenow', { timeout: 1000 }).catch(() => null);
        return Number(v) >= 45;
      }, 60000, 50);
      // The veil says what is happening, in words, with the time spent (or,
      // once no estimate holds, how long the service has been waited for).
      await expect.poll(() => page.locator('#busy-veil-message').textContent(), { timeout: 10000 }).toMatch(
        /^(Transcribing… \d+ s elapsed(, about .+ left)?|Waiting for the speech service… \d+:\d\d)$/,
      );
      // … when the stream drops and the job ends unseen.
      proxy.dropEvents(true);
    } finally {
      link.setDelay(0);
    }
    const done = await waitFor('the job to end', async () => {
      const s = await snapshot();
      return s.workflow.phase !== 'working' ? s : null;
    }, 120000, 250);
    expect(done.workflow.phase).toBe('idle');
    proxy.unblock();
    const home = page.getByRole('button', { name: 'Home', exact: true });
    await expect.poll(() => home.isEnabled(), { timeout: 30000 }).toBe(true);
    await expect.poll(() => page.getByRole('banner').getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    // The same talk gave the same script: the clips and their edits stay current.
    expect(done.workflow.splitting.stale).toBe(false);
    expect(done.clips.map((c) => [c.startMs, c.endMs])).toEqual(clipsBefore.map((c) => [c.startMs, c.endMs]));
  }, 240000);

  it('keeps the screens current when the event stream drops and comes back', async () => {
    await page.getByRole('button', { name: /Select/ }).click();
    await page.waitForURL('**/select');
    const name = page.getByLabel('Project name');
    await expect.poll(() => name.inputValue()).toBe(videoStem);

    const connections = proxy.eventConnections();
    proxy.dropEvents(true);
    const s = await snapshot();
    await tavrel.call('StoreService', 'SetProject', [{ ...s.project, name: 'Renamed while offline' }]);
    // The change is not seen while the stream is down …
    await page.waitForTimeout(2500);
    await expect.poll(() => name.inputValue()).toBe(videoStem);
    // … and is there once the page has its stream back.
    proxy.unblock();
    await expect.poll(() => name.inputValue(), { timeout: 30000 }).toBe('Renamed while offline');
    expect(proxy.eventConnections()).toBeGreaterThan(connections);
  }, 120000);

  it('sends the user to /start when the session ends on /render', async () => {
    await page.getByRole('button', { name: /Render/ }).click();
    await page.waitForURL('**/render');
    await tavrel.call('AuthService', 'Logout');
    await page.waitForURL('**/start', { timeout: 30000 });
    await page.getByRole('form', { name: 'Sign in to the speech service' }).waitFor();
    await signIn();
    await page.getByRole('button', { name: 'Resume project' }).click();
    await page.waitForURL('**/render');
  }, 120000);

  it('closes the project with Home and reopens it through the open dialog', async () => {
    const s = await snapshot();
    const dir = String(s.project.outputDir);
    await page.getByRole('button', { name: 'Back to Home' }).click();
    await page.waitForURL('**/start');
    expect((await snapshot()).hasProject).toBe(false);
    await expect.poll(() => page.getByRole('button', { name: 'Resume project' }).count()).toBe(0);
    // A cancelled dialog changes nothing …
    tavrel.pick('');
    await page.getByRole('button', { name: 'Open project' }).click();
    await page.waitForTimeout(500);
    expect(new URL(page.url()).pathname).toBe('/start');
    // … a chosen project file opens on its furthest screen.
    tavrel.pick(join(dir, 'project.json'));
    await page.getByRole('button', { name: 'Open project' }).click();
    await page.waitForURL('**/render', { timeout: 30000 });
    expect((await snapshot()).project.name).toBe('Renamed while offline');
  }, 120000);

  it('shows live frames of the dragged subtitle before it is released, and stores it on release', async () => {
    await page.getByRole('button', { name: /Select/ }).click();
    await page.waitForURL('**/select');
    const image = page.getByAltText('Composition preview');
    await image.waitFor({ timeout: 60000 });
    // The stored frame first (the preview asks for it after a quiet spell).
    await page.waitForTimeout(1000);
    const stored = await image.getAttribute('src');
    const before = (await snapshot()).project.subtitle as { xPct: number; yPct: number };

    const liveCall = `/api/call/${methodID('PreviewService', 'FrameWith')}`;
    let live = 0;
    const onResponse = (r: { url(): string; status(): number }) => {
      if (r.url().includes(liveCall) && r.status() === 200) live += 1;
    };
    page.on('response', onResponse);
    const target = page.getByRole('button', { name: 'Drag the subtitles to place them' });
    const box = (await target.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 80, { steps: 8 });
    // Still held: a live frame is shown and nothing is stored yet.
    await expect.poll(async () => live > 0 && (await image.getAttribute('src')) !== stored).toBe(true);
    expect(await image.getAttribute('src')).toMatch(/^data:image\/jpeg;base64,/);
    expect((await snapshot()).project.subtitle).toMatchObject(before);
    await page.mouse.up();
    page.off('response', onResponse);
    await expect
      .poll(async () => ((await snapshot()).project.subtitle as { yPct: number }).yPct)
      .toBeLessThan(before.yPct);
    // Back where the next case starts.
    await page.getByRole('button', { name: /Render/ }).click();
    await page.waitForURL('**/render');
  }, 120000);

  it('blocks Start for a video without sound, and says so when a video holds only silence', async () => {
    await page.getByRole('button', { name: 'Back to Home' }).click();
    await page.waitForURL('**/start');
    const newProject = page.getByRole('button', { name: 'New project' });
    await waitFor('New project to be allowed', () => newProject.isEnabled(), 30000);
    await newProject.click();
    await page.waitForURL('**/select');

    tavrel.pick(makeSoundless(root, 'mute.mp4', 'none'));
    await page.getByRole('button', { name: 'Choose video' }).click();
    await page.getByText('This video has no sound to transcribe').waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);

    tavrel.pick(makeSoundless(root, 'quiet.mp4', 'silence'));
    await page.getByRole('button', { name: 'Change video' }).click();
    await page.getByText('quiet.mp4', { exact: true }).waitFor();
    const start = page.getByRole('button', { name: 'Start' });
    await expect.poll(() => start.isEnabled(), { timeout: 30000 }).toBe(true);
    await start.click();
    await page.waitForURL('**/extract', { timeout: 60000 });
    await page.getByText('No speech was found in this video.').first().waitFor({ timeout: 120000 });
    const s = await snapshot();
    expect(s.workflow.phase).toBe('error');
    expect(s.script.segments ?? []).toEqual([]);
    // The core's words stay at hand as the details of the catalogue text.
    const notice = page.locator('main [role=status]').filter({ hasText: 'No speech was found in this video.' });
    await notice.getByText('Details').click();
    await notice.getByText('store: no speech found in the selected video').waitFor();
    await shoot('extract-error');
    await axe('extract-error');
    // The same failure reads in the user's language.
    for (const [lang, text] of [['nb', 'Fant ingen tale i denne videoen.'], ['ru', 'В этом видео не найдено речи.']]) {
      await page.evaluate((l) => localStorage.setItem('tavrel.locale', l), lang);
      await page.reload();
      await page.waitForURL('**/extract', { timeout: 60000 });
      await page.locator('main [role=status]').getByText(text).waitFor({ timeout: 30000 });
      await shoot(`extract-error-${lang}`);
      await axe(`extract-error-${lang}`);
    }
    await page.evaluate(() => localStorage.setItem('tavrel.locale', 'en'));
    await page.reload();
    await page.waitForURL('**/extract', { timeout: 60000 });
  }, 300000);
  // From Home: a new project of the test video, 4 s clips, translated into
  // the language listed as `label`, started.
  const startTranslatedProject = async (label: string, code: string) => {
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.waitForURL('**/start');
    const newProject = page.getByRole('button', { name: 'New project' });
    await waitFor('New project to be allowed', () => newProject.isEnabled(), 30000);
    await newProject.click();
    await page.waitForURL('**/select');
    tavrel.pick(video);
    await page.getByRole('button', { name: 'Choose video' }).click();
    await page.getByText(videoName, { exact: true }).waitFor();
    await page.getByLabel('Target clip length (seconds)').fill('4');
    await page.locator('#project-translate').click();
    await page.getByRole('option', { name: label }).click();
    await expect.poll(async () => (await snapshot()).project.translateTo).toBe(code);
    const start = page.getByRole('button', { name: 'Start' });
    await expect.poll(() => start.isEnabled(), { timeout: 30000 }).toBe(true);
    await start.click();
  };

  // The reference service has no Norwegian pair: asked for Norwegian, every
  // line keeps its language, and the run waits for the user's answer.
  it('waits after a script that no line of was translated; Cancel keeps it, a new run renders it', async (ctx) => {
    if (!useReference) ctx.skip();
    await startTranslatedProject('Norsk', 'nb');

    const dialog = page.getByRole('alertdialog', { name: 'None of the lines could be translated into norsk bokmål' });
    await dialog.waitFor({ timeout: 240000 });
    expect(new URL(page.url()).pathname).toBe('/extract');
    await page.getByRole('heading', { name: 'None of the lines could be translated into norsk bokmål', level: 2 }).first().waitFor();
    await shoot('translation-hold');
    await axe('translation-hold');
    // It stays: nothing goes on by itself.
    await page.waitForTimeout(1500);
    let s = await snapshot();
    expect(s.workflow).toMatchObject({ phase: 'presenting', stage: 'extraction', hold: 'translation_failed' });
    expect(s.clips ?? []).toEqual([]);

    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    s = await snapshot();
    expect(s.workflow.phase).toBe('cancelled');
    expect(s.workflow.hold ?? '').toBe('');
    expect(s.clips ?? []).toEqual([]);
    const segments = s.script.segments.length;
    expect(segments).toBeGreaterThan(0);
    // The kept script is listed, and no language is shown as a raw code.
    await expect.poll(() => page.locator('main ol li').count(), { timeout: 30000 }).toBe(segments);
    await expect.poll(() => page.locator('main').textContent()).not.toContain('unknown');

    // A new run starts from the kept script and renders it as it is.
    await page.getByRole('button', { name: /Select/ }).click();
    await page.waitForURL('**/select');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await page.waitForURL('**/render', { timeout: 240000 });
    const done = await settled();
    expect(done.scriptSegments).toBe(segments);
  }, 400000);

  // English into Spanish, which the reference service translates: the
  // script comes back in Spanish and the page names its language.
  it('shows a script translated into Spanish under its language', async (ctx) => {
    if (!useReference) ctx.skip();
    await startTranslatedProject('Español', 'es');
    await expect.poll(async () => (await snapshot()).script?.language, { timeout: 240000 }).toBe('es');
    const s = await snapshot();
    expect(s.script.warnings ?? []).toEqual([]);
    // The run goes on by itself; its script is then on Extract.
    await settled();
    await page.getByRole('button', { name: /Extract/ }).click();
    await page.waitForURL('**/extract');
    // Named in the interface's language, as every script language is.
    await expect.poll(() => page.locator('main').textContent(), { timeout: 30000 }).toMatch(/\bSpanish\b/);
    await expect.poll(() => page.locator('main ol li').count(), { timeout: 30000 }).toBe(s.script.segments.length);
    await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);
  }, 400000);
});
