// End to end: every screen of the page, in every language, at the window's
// default and minimum size, against the real program: photographed (under
// artifacts/screens), checked for text that is cut off or spills out of its
// control and for overlapping controls (layout.ts), and checked by axe.
// The speech service's answers pass a link that can hold them back, so
// that a running extraction stays on screen while it is looked at.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import {
  artifactsDir, cleanup, launchBrowser, makeTestCA, makeVideo, openPage, startTavrel, tempDir, waitFor, type Tavrel,
  tavrelBin, serviceBin, useReferenceService,
} from './harness';
import { startSpeechPeer, type SpeechPeer } from './speechPeer';
import { startReferenceService } from './referenceService';
import { startSlowLink, type SlowLink } from './slowLink';
import { inspectScreen, layoutProblems, windowSizes as sizes } from './layout';
import en from '../../frontend/src/i18n/en';
import nb from '../../frontend/src/i18n/nb';
import ru from '../../frontend/src/i18n/ru';

const bin = tavrelBin;
const useReference = useReferenceService;
// A long user name: the title bar ellipsises it, the account card wraps it.
const user = { username: 'anna-katharina.vestergaard-olsen', password: 'correct horse' };
const shots = join(artifactsDir, 'screens');
const catalogues = { en, nb, ru };
type Lang = keyof typeof catalogues;
const langs: Lang[] = ['en', 'nb', 'ru'];
// Long enough for a screen to be looked at at both sizes while a job runs.
const holdMs = 9000;

let root: string;
let peer: SpeechPeer;
let link: SlowLink;
let tavrel: Tavrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let video: string;

const snapshot = async () =>
  (await tavrel.call('StoreService', 'GetSnapshot')) as {
    hasProject: boolean;
    workflow: { phase: string };
    clips: { status: string; needsRender: boolean }[];
  };
const idle = (what: string) =>
  waitFor(what, async () => {
    const s = await snapshot();
    return s.workflow.phase !== 'working' ? s : null;
  }, 240000, 250);
const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const button = (name: string, exact = true) => page.getByRole('button', exact ? { name, exact: true } : { name: new RegExp(esc(name)) });
// The veil's words while the service is held: the step the extraction is at, then its times,
// or (with no estimate to give) how long the service has been waited for.
const extractionWords = (lang: Lang) => {
  const st = catalogues[lang].components.steps;
  const waiting = esc(catalogues[lang].components.timing.waiting).replace(esc('{{elapsed}}'), '\\d+:\\d\\d');
  return new RegExp(`^((${[st.transcribing, st.cleaning].map(esc).join('|')}) .*\\d|${waiting})`);
};
const step = (lang: Lang, screen: 'select' | 'extract' | 'split' | 'render') => button(catalogues[lang].nav[screen], false);

async function setLang(lang: Lang) {
  await page.evaluate((l) => localStorage.setItem('tavrel.locale', l), lang);
  await page.reload();
  await expect.poll(() => page.locator('html').getAttribute('lang')).toBe(lang);
  await page.locator('main h1').first().waitFor({ timeout: 60000 });
}

async function goTo(lang: Lang, screen: 'select' | 'extract' | 'split' | 'render') {
  if (new URL(page.url()).pathname === `/${screen}`) return;
  await step(lang, screen).click();
  await page.waitForURL(`**/${screen}`, { timeout: 30000 });
  await page.locator('main h1').first().waitFor();
}

// Looks at the shown screen at both sizes, every scroll stop, and runs axe
// on it; every problem found fails the case (softly, so that one run lists
// them all). `still` tells whether the screen was still the one meant
// when the look ended (a running job's veil).
async function look(screen: string, lang: Lang, still: () => Promise<boolean> = async () => true) {
  const found = await inspectScreen(page, shots, `${screen}-${lang}`);
  expect(await still(), `${screen} (${lang}) was still shown after it was looked at`).toBe(true);
  expect.soft(found, `${screen} in ${lang}`).toEqual([]);
}

const veilWords = () => page.locator('#busy-veil-message').textContent({ timeout: 1000 }).catch(() => null);

// A job started by `begin` is held on screen by the service link while its
// veil is looked at; then the link lets it finish.
async function lookAtVeil(screen: string, lang: Lang, begin: () => Promise<void>, words: RegExp) {
  link.setDelay(holdMs);
  try {
    await begin();
    await expect.poll(veilWords, { timeout: 60000 }).toMatch(words);
    await look(screen, lang, async () => words.test((await veilWords()) ?? ''));
  } finally {
    link.setDelay(0);
  }
  await idle(`${screen} to end`);
  await page.locator('#busy-veil-message').waitFor({ state: 'detached', timeout: 60000 });
}

function makeSoundless(name: string, audio: 'none' | 'silence'): string {
  const out = join(root, name);
  const input = audio === 'none' ? [] : ['-f', 'lavfi', '-i', 'anullsrc=r=44100:cl=mono'];
  const codec = audio === 'none' ? ['-an'] : ['-c:a', 'aac', '-shortest'];
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=25:duration=4', ...input,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', ...codec, '-t', '4', out,
  ], { stdio: 'pipe' });
  return out;
}

beforeAll(async () => {
  root = tempDir('screens');
  mkdirSync(shots, { recursive: true });
  const tls = makeTestCA(root);
  peer = useReference
    ? await startReferenceService({ bin: serviceBin, dir: root, ...tls, ...user })
    : await startSpeechPeer({ ...tls, ...user });
  link = await startSlowLink(peer.origin);
  // A long name: the screens that show it must wrap or ellipsise it.
  video = makeVideo(root, 'a talk about the river valley in spring and autumn, recorded on a phone.mp4');
  tavrel = await startTavrel({ bin, serviceOrigin: link.origin, caFile: tls.caFile, root });
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, tavrel.url, sizes[0]));
  await page.waitForURL('**/start', { timeout: 60000 });
}, 180000);

afterAll(async () => {
  await context?.close().catch(() => undefined);
  await browser?.close().catch(() => undefined);
  await tavrel?.stop();
  await link?.close();
  await peer?.close();
  if (process.env.TAVREL_E2E_KEEP) console.log(`kept ${root}`);
  else if (root) cleanup(root);
}, 60000);

describe('every screen in every language at both window sizes', () => {
  it('the layout check finds cut text, spilling labels, a cut option and overlapping controls, and lets a titled path ellipsise', async () => {
    const probe = await context.newPage();
    try {
      await probe.setViewportSize(sizes[1]);
      await probe.setContent(`<body style="font:16px sans-serif;margin:8px">
        <button style="width:60px;overflow:hidden;white-space:nowrap">A rather long label</button>
        <button style="display:block;width:40px;white-space:nowrap">Spilling label text</button>
        <p style="width:100px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap" title="/home/ann/Videos/a long file name.mp4">/home/ann/Videos/a long file name.mp4</p>
        <p style="width:100px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">An ellipsised sentence with no title</p>
        <p style="height:18px;overflow:hidden;width:120px">Two lines of text that wrap and lose their second line</p>
        <div style="position:relative;height:40px">
          <button style="position:absolute;left:0;width:100px">One</button>
          <button style="position:absolute;left:60px;width:100px">Two</button>
        </div>
        <select style="width:70px"><option>A very long option text</option></select>
        <button>Fine</button> <a href="#x">Also fine</a>
        <p style="white-space:nowrap;margin-left:900px">Off the right edge of the window</p>
      </body>`);
      const found = await layoutProblems(probe);
      const has = (...parts: string[]) => found.some((p) => parts.every((x) => p.includes(x)));
      expect(has('cut sideways', 'A rather long label'), found.join('\n')).toBe(true);
      expect(has('spills out of its control', 'Spilling label text'), found.join('\n')).toBe(true);
      expect(has('cut sideways', 'An ellipsised sentence with no title'), found.join('\n')).toBe(true);
      expect(has('cut at the bottom', 'Two lines of text'), found.join('\n')).toBe(true);
      expect(has('controls overlap', '"One"', '"Two"'), found.join('\n')).toBe(true);
      expect(has('A very long option text'), found.join('\n')).toBe(true);
      expect(has('out of the window sideways', 'Off the right edge'), found.join('\n')).toBe(true);
      expect(found.filter((p) => p.includes('a long file name') || p.includes('"Fine"') || p.includes('Also fine'))).toEqual([]);
    } finally {
      await probe.close();
    }
  }, 60000);

  it('sign-in, with and without a failed attempt', async () => {
    for (const lang of langs) {
      const c = catalogues[lang];
      await setLang(lang);
      await page.getByLabel(c.login.username).waitFor({ timeout: 60000 });
      await look('sign-in', lang);
      await page.getByLabel(c.login.username).fill(user.username);
      await page.getByLabel(c.login.password, { exact: true }).fill('wrong');
      await button(c.login.submit).click();
      await page.getByRole('form', { name: c.setup.account.formLabel }).getByRole('alert').waitFor({ timeout: 30000 });
      await look('sign-in-failed', lang);
    }
  }, 300000);

  it('home, signed in, with FFmpeg ready and no project', async () => {
    await setLang('en');
    await page.getByLabel(en.login.username).fill(user.username);
    await page.getByLabel(en.login.password, { exact: true }).fill(user.password);
    await button(en.login.submit).click();
    await page.getByText(`Signed in as ${user.username}`).waitFor({ timeout: 30000 });
    for (const lang of langs) {
      const c = catalogues[lang];
      await setLang(lang);
      await page.getByText(new RegExp(esc(c.setup.toolchain.source.path))).waitFor({ timeout: 60000 });
      await waitFor('New project to be allowed', () => button(c.app.newProject).isEnabled(), 30000);
      await look('home', lang);
    }
  }, 300000);

  it('a new project, empty and with its video chosen', async () => {
    await setLang('en');
    await button(en.app.newProject).click();
    await page.waitForURL('**/select');
    for (const lang of langs) {
      await setLang(lang);
      await look('new-project', lang);
    }
    await setLang('en');
    tavrel.pick(video);
    await button(en.select.source.choose).click();
    await page.getByAltText(en.select.previewCaption).waitFor({ timeout: 60000 });
    // Several clips: Split and Render show a card each, Render all names the clip of how many.
    await page.getByLabel(en.select.params.targetTime).fill('5');
    await page.waitForTimeout(500);
    for (const lang of langs) {
      await setLang(lang);
      await page.getByAltText(catalogues[lang].select.previewCaption).waitFor({ timeout: 60000 });
      await look('select', lang);
      // The subtitle language list: every choice, the last one too, can be
      // scrolled to and is then shown whole inside the list.
      await page.locator('#project-translate').click();
      const list = page.getByRole('listbox');
      await list.waitFor();
      const options = list.getByRole('option');
      await expect.poll(() => options.count()).toBeGreaterThan(10);
      const lastOption = options.last();
      await lastOption.scrollIntoViewIfNeeded();
      const [box, item] = [await list.boundingBox(), await lastOption.boundingBox()];
      expect(box && item && item.y >= box.y && item.y + item.height <= box.y + box.height + 0.5, JSON.stringify({ box, item })).toBe(true);
      expect(item!.y + item!.height).toBeLessThanOrEqual(page.viewportSize()!.height);
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });
    }
  }, 300000);

  it('the run, then Extract, Split, Render, their confirmations and veils', async () => {
    await setLang('en');
    // The first extraction's veil, held on screen.
    await lookAtVeil('veil-extraction', 'en', () => button(en.select.start).click(), extractionWords('en'));
    await page.waitForURL('**/render', { timeout: 240000 });
    await waitFor('every clip to be rendered', async () => {
      const s = await snapshot();
      return s.workflow.phase === 'idle' && s.clips.length > 0 && s.clips.every((c) => c.status === 'done' && !c.needsRender);
    }, 240000, 250);
    const other = join(root, 'another video.mp4');
    copyFileSync(video, other);

    for (const lang of langs) {
      const c = catalogues[lang];
      await setLang(lang);
      await goTo(lang, 'render');
      await page.locator('video').first().waitFor({ timeout: 30000 });
      await look('render', lang);

      await goTo(lang, 'extract');
      await page.locator('main ol li').first().waitFor();
      await look('extract', lang);
      // A notice over the screen: the exported script's path.
      tavrel.pick(join(root, `exported script ${lang}`));
      await button(c.extract.export.button).click();
      const notices = page.getByRole('region', { name: c.app.notifications });
      // An information notice goes after a few seconds unless the pointer
      // holds it.
      const notice = notices.getByRole('status').first();
      await notice.waitFor({ timeout: 30000 });
      await notice.hover();
      // Never over the screen's heading (nor the title bar above it).
      const [box, heading, bar] = await Promise.all([
        notices.boundingBox(), page.locator('main h1').boundingBox(), page.locator('header').first().boundingBox(),
      ]);
      for (const other of [heading, bar]) {
        expect(box && other, 'notice and heading boxes').toBeTruthy();
        const apart = box!.y >= other!.y + other!.height || box!.y + box!.height <= other!.y ||
          box!.x >= other!.x + other!.width || box!.x + box!.width <= other!.x;
        expect(apart, `the notices (${JSON.stringify(box)}) cover ${JSON.stringify(other)} in ${lang}`).toBe(true);
      }
      await look('extract-notice', lang);
      await notices.getByRole('button', { name: c.app.dismiss }).first().click();
      if (lang !== 'en') {
        await lookAtVeil('veil-extraction', lang, () => button(c.extract.recalculate).click(), extractionWords(lang));
      }

      await goTo(lang, 'split');
      await page.getByLabel(c.split.rangeField.replace('{{clip}}', c.split.clip.replace('{{number}}', '1')).replace('{{field}}', c.split.fieldEnd)).waitFor();
      await look('split', lang);
      // The fields of a row line up whatever their labels wrap to.
      const misaligned = await page.evaluate(() =>
        [...document.querySelectorAll('main article > div.grid, main article li')]
          .map((row) => [...row.querySelectorAll('input, textarea')].map((f) => Math.round(f.getBoundingClientRect().top)))
          .filter((tops) => tops.length < 2 || new Set(tops).size > 1),
      );
      expect.soft(misaligned, `split rows whose fields do not line up (${lang})`).toEqual([]);
      await button(c.split.recalculateAll).click();
      await page.getByRole('alertdialog').waitFor();
      await look('confirm-recalculate', lang);
      await page.getByRole('alertdialog').getByRole('button', { name: c.app.cancel }).click();
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });

      await goTo(lang, 'select');
      await look('select-done', lang);
      tavrel.pick(other);
      await button(c.select.source.change).click();
      await page.getByRole('alertdialog').waitFor();
      await look('confirm-change-video', lang);
      await page.getByRole('alertdialog').getByRole('button', { name: c.app.cancel }).click();
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });

      // Every clip is current: Render all has nothing to do, Re-render all
      // asks first. The veil says in words what is being done (it is looked
      // at while it lasts; rendering does not pass the service link).
      await goTo(lang, 'render');
      await expect.poll(() => button(c.render.renderAll).isDisabled()).toBe(true);
      await button(c.render.reRenderAll).click();
      await page.getByRole('alertdialog').waitFor();
      await look('confirm-rerender-all', lang);
      await page.getByRole('alertdialog').getByRole('button', { name: c.components.ok }).click();
      let shown = '';
      const words = await expect
        .poll(async () => (shown = (await veilWords()) ?? ''), { timeout: 30000 })
        .toMatch(/\d/)
        .then(() => true)
        .catch(() => false);
      if (words) {
        // The stage (several clips render at once), then the times.
        expect(shown).toMatch(new RegExp(`^${esc(c.components.rendering)} .*\\d`));
        await look('veil-render', lang, async () => true);
      }
      await idle('Render all to end');
      await page.locator('#busy-veil-message').waitFor({ state: 'detached', timeout: 60000 });
    }
  }, 900000);

  it('home with a project to resume', async () => {
    for (const lang of langs) {
      const c = catalogues[lang];
      await page.evaluate((l) => localStorage.setItem('tavrel.locale', l), lang);
      await page.goto(`${tavrel.origin}/start`);
      await button(c.home.resume).waitFor({ timeout: 60000 }).catch(async (e) => {
        await page.screenshot({ path: join(shots, `debug-home-resume-${lang}.png`) });
        throw e;
      });
      await look('home-resume', lang);
    }
    await button(ru.home.resume).click();
    await page.waitForURL('**/render');
  }, 300000);

  it('a video without sound, and extraction failing on one of silence', async () => {
    await setLang('en');
    await button(en.home.back).click();
    await page.waitForURL('**/start');
    await waitFor('New project to be allowed', () => button(en.app.newProject).isEnabled(), 30000);
    await button(en.app.newProject).click();
    await page.waitForURL('**/select');
    tavrel.pick(makeSoundless('mute.mp4', 'none'));
    await button(en.select.source.choose).click();
    await page.getByText(en.select.problems.noSound).first().waitFor({ timeout: 30000 });
    for (const lang of langs) {
      await setLang(lang);
      await page.getByText(catalogues[lang].select.problems.noSound).first().waitFor({ timeout: 30000 });
      await look('select-no-sound', lang);
    }
    await setLang('en');
    tavrel.pick(makeSoundless('quiet.mp4', 'silence'));
    await button(en.select.source.change).click();
    await page.getByText('quiet.mp4', { exact: true }).waitFor({ timeout: 30000 });
    await waitFor('Start to be allowed', () => button(en.select.start).isEnabled(), 30000);
    await button(en.select.start).click();
    await page.waitForURL('**/extract', { timeout: 60000 });
    await idle('the failing extraction');
    for (const lang of langs) {
      await setLang(lang);
      await page.getByText(catalogues[lang].errors.core.noSpeech).first().waitFor({ timeout: 30000 });
      await page.locator('main details summary').first().click();
      await look('extract-error', lang);
    }
  }, 300000);
});
