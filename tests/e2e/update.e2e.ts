// End to end: the update prompt of the real page against a newer release
// staged from a local HTTPS update server. The program under test is the
// test-only build with updates on, copied into a temporary installation so
// that installing may replace it; the new "release" is a small script that
// writes its arguments to a marker file.
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { type Server, createServer } from 'node:https';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import en from '../../frontend/src/i18n/en';
import nb from '../../frontend/src/i18n/nb';
import ru from '../../frontend/src/i18n/ru';
import { inspectScreen } from './layout';
import {
  FatalError, artifactsDir, cleanup, launchBrowser, makeTestCA, openPage, startTavrel, tempDir, waitFor, type Tavrel, buildDir,
} from './harness';

const bin = process.env.TAVREL_UPDATETEST_BIN ?? join(buildDir, 'bin/tavrel_updatetest');
const newVersion = '1.4.0';
const promptBody = en.components.updateBody.replace('{{version}}', newVersion);

interface UpdateSnap {
  status: string;
  ready: boolean;
  deferred: boolean;
  version: string;
  error: string;
}

// Serves /update/manifest.json and the artifact it names; anything else is 404.
interface UpdateServer {
  manifestURL: string;
  origin: string;
  hits: string[];
  close: () => Promise<void>;
}

async function startUpdateServer(tls: { certFile: string; keyFile: string }, script: string): Promise<UpdateServer> {
  const body = Buffer.from(script, 'utf8');
  const manifest = JSON.stringify({
    schemaVersion: 1,
    version: newVersion,
    // No platform or architecture: the entry fits whatever host runs this.
    artifacts: [{
      url: `files/tavrel-${newVersion}`,
      size: body.length,
      digestAlgo: 'sha256',
      digest: createHash('sha256').update(body).digest('base64'),
    }],
  });
  const hits: string[] = [];
  const server: Server = createServer({ cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) }, (req, res) => {
    const path = new URL(req.url ?? '/', 'https://127.0.0.1').pathname;
    hits.push(path);
    if (path === '/update/manifest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(manifest);
    } else if (path === `/update/files/tavrel-${newVersion}`) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('the update server has no port');
  const origin = `https://127.0.0.1:${addr.port}`;
  return {
    origin,
    manifestURL: `${origin}/update/manifest.json`,
    hits,
    close: () => new Promise<void>((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    }),
  };
}

// One installation: its own user folders, a copy of the program and its modules in a folder
// whose name a shell or a format string would misread, and the marker the
// new version writes.
interface Installation {
  root: string;
  target: string;
  marker: string;
  urlFile: string;
  launch: () => Promise<Tavrel>;
}

function makeInstallation(name: string, server: () => UpdateServer, caFile: string): Installation {
  const root = tempDir(name);
  // Laid out as an installed program: bin/tavrel beside lib/tavrel/, which
  // holds the build's modules (beside the build's bin/ as well).
  const folder = join(root, `inst all 100% 'q'`);
  mkdirSync(join(folder, 'bin'), { recursive: true });
  cpSync(join(dirname(bin), '..', 'lib', 'tavrel'), join(folder, 'lib', 'tavrel'), { recursive: true });
  const target = join(folder, 'bin', 'tavrel');
  copyFileSync(bin, target);
  chmodSync(target, 0o755);
  return {
    root,
    target,
    marker: join(root, 'marker'),
    urlFile: join(root, 'run', 'entry-url'),
    launch: () => startTavrel({
      bin: target,
      // No speech service is needed here; its requests get a 404.
      serviceOrigin: server().origin,
      caFile,
      root,
      env: { TAVREL_UPDATE_MANIFEST_URL: server().manifestURL, TAVREL_UPDATE_CA_FILE: caFile },
    }),
  };
}

const markerScript = (marker: string) =>
  `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}.tmp'\nmv '${marker}.tmp' '${marker}'\n`;

const exited = (t: Tavrel) => t.proc.exitCode !== null || t.proc.signalCode !== null;

let tlsRoot: string;
let tls: ReturnType<typeof makeTestCA>;
let browser: Browser;
const servers: UpdateServer[] = [];
const running: Tavrel[] = [];
const roots: string[] = [];

async function launch(inst: Installation): Promise<Tavrel> {
  const t = await inst.launch();
  running.push(t);
  return t;
}

const updateSnapshot = async (t: Tavrel) => (await t.call('UpdaterService', 'GetSnapshot')) as UpdateSnap;

const prompt = (page: Page) => page.getByRole('dialog', { name: en.components.updateTitle });

async function expectPromptOffering(page: Page) {
  const dialog = prompt(page);
  await dialog.waitFor({ timeout: 120000 });
  await expect.poll(() => dialog.locator('#update-body').textContent()).toBe(promptBody);
  // Focus starts on Cancel, so Enter cannot install by accident.
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent ?? '')).toBe(en.app.cancel);
  // Everything else is inert while it shows.
  await expect.poll(() => page.locator('[inert]').count()).toBe(1);
  return dialog;
}

// The program replaced itself with the new version, which ran with the
// same arguments.
async function expectSwapped(inst: Installation, script: string) {
  await waitFor('the new version to write its marker', () => existsSync(inst.marker), 120000);
  expect(readFileSync(inst.marker, 'utf8')).toBe(`--headless\n--url-file\n${inst.urlFile}\n`);
  expect(readFileSync(inst.target, 'utf8')).toBe(script);
}

const suite = existsSync(bin) ? describe : describe.skip;
if (!existsSync(bin)) console.warn(`update end-to-end suite skipped: ${bin} is not built (Release builds leave it out)`);

suite('update prompt against a staged release', () => {
  beforeAll(async () => {
    tlsRoot = tempDir('update-ca');
    roots.push(tlsRoot);
    mkdirSync(artifactsDir, { recursive: true });
    tls = makeTestCA(tlsRoot);
    browser = await launchBrowser();
  });

  afterAll(async () => {
    for (const t of running) await t.stop();
    await browser?.close();
    for (const s of servers) await s.close();
    for (const r of roots) cleanup(r);
  });

  it('Cancel defers the release: the prompt closes and stays closed, and the next launch installs it', async () => {
    let server: UpdateServer | undefined;
    const inst = makeInstallation('update-defer', () => server!, tls.caFile);
    roots.push(inst.root);
    const script = markerScript(inst.marker);
    server = await startUpdateServer(tls, script);
    servers.push(server);
    const original = readFileSync(inst.target);

    const first = await launch(inst);
    const { context, page } = await openPage(browser, first.url);
    try {
      const dialog = await expectPromptOffering(page);
      expect(server.hits).toContain(`/update/files/tavrel-${newVersion}`);
      await dialog.getByRole('button', { name: en.app.cancel, exact: true }).click();
      await dialog.waitFor({ state: 'detached', timeout: 30000 });
      await expect.poll(() => page.locator('[inert]').count()).toBe(0);
      await page.screenshot({ path: join(artifactsDir, 'update-deferred-1200x920.png') });
      const snap = await updateSnapshot(first);
      expect(snap).toMatchObject({ status: 'ready', ready: true, deferred: true, version: newVersion, error: '' });
      // A reload reads the snapshot again: still deferred, no prompt.
      await page.reload();
      await page.getByRole('heading').first().waitFor({ timeout: 60000 });
      await page.waitForTimeout(1000);
      await expect.poll(() => prompt(page).count()).toBe(0);
    } finally {
      await context.close();
    }
    await first.stop();
    // Deferring installs nothing in this run.
    expect(existsSync(inst.marker)).toBe(false);
    expect(readFileSync(inst.target).equals(original)).toBe(true);

    // The next launch restores the release from the cache, without the
    // server, and installs it right after start, possibly before its page
    // address is even written.
    await server.close();
    servers.splice(servers.indexOf(server), 1);
    try {
      const second = await launch(inst);
      await waitFor('the old version to exit', () => exited(second), 120000);
    } catch (e) {
      if (!(e instanceof FatalError) || !/exited with 0\b/.test(e.message)) throw e;
    }
    await expectSwapped(inst, script);
  });

  it('OK installs the release: the old process exits and the new version starts', async () => {
    let server: UpdateServer | undefined;
    const inst = makeInstallation('update-install', () => server!, tls.caFile);
    roots.push(inst.root);
    const script = markerScript(inst.marker);
    server = await startUpdateServer(tls, script);
    servers.push(server);

    const tavrel = await launch(inst);
    const { context, page } = await openPage(browser, tavrel.url);
    try {
      const dialog = await expectPromptOffering(page);
      // The set-up screen under the prompt has drawn.
      await page.locator('h1').first().waitFor({ timeout: 60000 });
      await page.screenshot({ path: join(artifactsDir, 'update-prompt-1200x920.png') });
      // The prompt in every language at both window sizes: nothing cut or
      // overlapping, nothing axe calls serious.
      for (const lang of ['nb', 'ru', 'en'] as const) {
        await page.evaluate((l) => localStorage.setItem('tavrel.locale', l), lang);
        await page.reload();
        await page.getByRole('dialog', { name: { en, nb, ru }[lang].components.updateTitle }).waitFor({ timeout: 120000 });
        await page.locator('h1').first().waitFor({ timeout: 60000 });
        expect.soft(await inspectScreen(page, join(artifactsDir, 'screens'), `update-prompt-${lang}`), lang).toEqual([]);
      }
      expect(existsSync(inst.marker)).toBe(false);
      await dialog.getByRole('button', { name: en.components.ok, exact: true }).click();
      await waitFor('the old version to exit', () => exited(tavrel), 120000);
      expect(tavrel.proc.exitCode).toBe(0);
      await expectSwapped(inst, script);
      expect(tavrel.log()).toContain('update: restart and apply');
    } finally {
      await context.close();
    }
  });
});
