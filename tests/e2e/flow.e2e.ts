// End to end: the real program in headless mode, its real page in Debian's
// chromium, real ffmpeg on a generated video, and a local speech peer.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';
import {
  artifactsDir, cleanup, launchBrowser, makeTestCA, makeVideo, openPage, startTavrel, tempDir, waitFor, type Tavrel,
} from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';
import { startProxy, type StreamProxy } from './proxy';
import { startReferenceService } from './referenceService';

const buildDir = process.env.TAVREL_BUILD_DIR ?? resolve(__dirname, '../../build');
const bin = process.env.TAVREL_BIN ?? join(buildDir, 'src/app/tavrel');
// The reference service plays the speech service where it is built; the
// small peer otherwise (or when TAVREL_E2E_SPEECH=peer).
const serviceBin = process.env.TAVREL_SERVICE_BIN ?? join(buildDir, 'service/tavrel-service');
const useReference = process.env.TAVREL_E2E_SPEECH !== 'peer' && existsSync(serviceBin);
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

interface Snap {
  hasProject: boolean;
  project: Record<string, unknown> & { name: string };
  clips: { index: number; startMs: number; endMs: number; status: string; needsRender: boolean; outputVersion: number; outputPath: string }[];
  workflow: { phase: string; mode: string };
  script: { segments: unknown[] };
}
const snapshot = async () => (await tavrel.call('StoreService', 'GetSnapshot')) as Snap;
const settled = async () =>
  waitFor('the pipeline to finish', async () => {
    const s = await snapshot();
    const ok = s.workflow.phase === 'idle' && s.clips.length > 0 && s.clips.every((c) => c.status === 'done' && !c.needsRender);
    return ok ? { ...s, scriptSegments: s.script.segments.length } : null;
  }, 240000, 250);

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
  video = makeVideo(root, videoName);
  tavrel = await startTavrel({ bin, serviceOrigin: peer.origin, caFile: tls.caFile, root });
  proxy = await startProxy(tavrel.origin);
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url.replace(tavrel.origin, proxy.origin)));
}, 120000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await proxy?.close();
  await tavrel?.stop();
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
    expect(await page.getByLabel('Пароль', { exact: true }).inputValue()).toBe('');
    // Failing again shows the text once, in the form, and never stacks notices.
    for (let i = 0; i < 3; i += 1) {
      await page.getByLabel('Пароль', { exact: true }).fill('wrong');
      await page.getByRole('button', { name: 'Войти' }).click();
      await page.getByRole('button', { name: 'Войти' }).waitFor();
      await expect.poll(() => page.getByLabel('Пароль', { exact: true }).inputValue(), { timeout: 30000 }).toBe('');
    }
    await expect.poll(() => form.getByRole('alert').textContent()).toBe('Неверное имя пользователя или пароль');
    const notices = page.getByRole('region', { name: 'Уведомления' });
    expect(await notices.getByRole('alert').count()).toBe(0);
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
    expect(await page.locator('main ol li').count()).toBe(done.scriptSegments);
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
    expect(await name.inputValue()).toBe(videoStem);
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
    expect(await page.getByRole('button', { name: 'Resume project' }).count()).toBe(0);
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
});
