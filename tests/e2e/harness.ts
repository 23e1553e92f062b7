// What the end-to-end suite runs against: the real `tavrel` binary in
// headless mode with its own temporary configuration, home and runtime
// folders, a speech service on 127.0.0.1 behind HTTPS with a test CA made
// here, generated media, and Debian's chromium driven by playwright-core.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type Browser, type BrowserContext, type Page, chromium } from 'playwright-core';

export const artifactsDir = join(__dirname, 'artifacts');

// The build under test, unless the environment names other programs.
export const buildDir = process.env.TAVREL_BUILD_DIR ?? resolve(__dirname, '../../build');
export const tavrelBin = process.env.TAVREL_BIN ?? join(buildDir, 'bin/tavrel');
// The reference service plays the speech service where it is built; the
// small peer otherwise (or when TAVREL_E2E_SPEECH=peer).
export const serviceBin = process.env.TAVREL_SERVICE_BIN ?? join(buildDir, 'service/tavrel-service');
export const useReferenceService = process.env.TAVREL_E2E_SPEECH !== 'peer' && existsSync(serviceBin);

export function tempDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), `tavrel-e2e-${prefix}-`));
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Ends a `waitFor` at once instead of being retried.
export class FatalError extends Error {}

export async function waitFor<T>(what: string, fn: () => T | Promise<T>, timeoutMs = 60000, everyMs = 100): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v as NonNullable<T>;
    } catch (e) {
      if (e instanceof FatalError) throw e;
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    await sleep(everyMs);
  }
}

// A test CA and a server certificate for 127.0.0.1 signed by it.
export function makeTestCA(dir: string): { caFile: string; certFile: string; keyFile: string } {
  const ssl = (...args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Tavrel e2e test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'ext.cnf');
  return { caFile: join(dir, 'ca.pem'), certFile: join(dir, 'server.pem'), keyFile: join(dir, 'server.key') };
}

// A short talk: spoken sentences with pauses (espeak-ng) over the test
// picture, H.264 and AAC like a phone recording.
export const talk = [
  'The river runs through the valley.',
  'Mountains rise on both sides of the water.',
  'Every spring the snow melts and the river grows.',
  'Farmers plant their fields along the banks.',
  'In autumn the leaves turn red and gold.',
  'Thank you for listening to this short talk.',
];

export function makeVideo(dir: string, name: string): string {
  const speech = join(dir, 'speech.wav');
  const ssml = `<speak>${talk.join(' <break time="900ms"/> ')}</speak>`;
  execFileSync('espeak-ng', ['-m', '-s', '150', '-w', speech, ssml], { stdio: 'pipe' });
  const out = join(dir, name);
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=320x568:rate=25',
    '-i', speech,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ar', '44100', '-shortest', out,
  ], { stdio: 'pipe' });
  return out;
}

export interface Tavrel {
  url: string;
  origin: string;
  token: string;
  proc: ChildProcess;
  log: () => string;
  pickerFile: string;
  home: string;
  // Queues answers for the next file dialogs ("" is a cancel).
  pick: (...answers: string[]) => void;
  // Calls a bound service directly, as the page would.
  call: (service: string, method: string, args?: unknown[]) => Promise<unknown>;
  stop: () => Promise<void>;
}

function fnv(name: string): number {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(name, 'utf8')) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// `env` adds to (or overrides) the program's environment. `programPath`, when
// given, is the program's own search path (the session bus and keyring
// around it still start from the usual one). `busAddress`, when given, is
// the session bus the program and its keyring use (a test's own, with its
// stand-in services on it) instead of a private one made here.
export async function startTavrel(opts: {
  bin: string;
  serviceOrigin: string;
  caFile: string;
  root: string;
  env?: Record<string, string>;
  programPath?: string;
  busAddress?: string;
}): Promise<Tavrel> {
  const home = join(opts.root, 'home');
  const cfg = join(opts.root, 'config');
  const run = join(opts.root, 'run');
  const tmp = join(opts.root, 'tmp');
  for (const d of [home, cfg, run, tmp, join(home, 'Documents')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const urlFile = join(run, 'entry-url');
  const pickerFile = join(opts.root, 'picker.txt');
  writeFileSync(pickerFile, '');
  let output = '';
  // A private D-Bus session with an unlocked keyring holds the stored credentials.
  const script = [
    "printf 'tavrel-e2e' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &",
    'for i in $(seq 300); do',
    '  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \\',
    '    string:org.freedesktop.secrets 2>/dev/null | grep -q true && break',
    '  sleep 0.1',
    'done',
    'if [ -n "${TAVREL_E2E_PROGRAM_PATH:-}" ]; then export PATH="$TAVREL_E2E_PROGRAM_PATH"; fi',
    'unset TAVREL_E2E_PROGRAM_PATH',
    'exec "$@"',
  ].join('\n');
  const command = ['bash', '-c', script, 'tavrel-e2e', opts.bin, '--headless', '--url-file', urlFile];
  const [file, args] = opts.busAddress ? [command[0], command.slice(1)] : ['dbus-run-session', ['--', ...command]];
  const proc = spawn(file, args, {
    env: {
      ...(opts.busAddress ? { DBUS_SESSION_BUS_ADDRESS: opts.busAddress } : {}),
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: home,
      XDG_CONFIG_HOME: cfg,
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_RUNTIME_DIR: run,
      TMPDIR: tmp,
      TAVREL_SERVICE_ORIGIN: opts.serviceOrigin,
      TAVREL_CA_FILE: opts.caFile,
      TAVREL_PICKER_FILE: pickerFile,
      ...(opts.programPath ? { TAVREL_E2E_PROGRAM_PATH: opts.programPath } : {}),
      ...opts.env,
    },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout?.on('data', (d) => (output += d.toString()));
  proc.stderr?.on('data', (d) => (output += d.toString()));
  const url = await waitFor('the entry URL', () => {
    if (proc.exitCode !== null) throw new FatalError(`tavrel exited with ${proc.exitCode}:\n${output}`);
    return existsSync(urlFile) ? readFileSync(urlFile, 'utf8').trim() : '';
  }, 90000);
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token') ?? '';
  const origin = parsed.origin;
  return {
    url,
    origin,
    token,
    proc,
    home,
    pickerFile,
    log: () => output,
    pick: (...answers) => appendFileSync(pickerFile, answers.map((a) => `${a}\n`).join('')),
    call: async (service, method, args = []) => {
      const res = await fetch(`${origin}/api/call/${fnv(`main.${service}.${method}`)}`, {
        method: 'POST',
        headers: { 'X-Tavrel-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${service}.${method}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    stop: async () => {
      if (proc.pid === undefined) return;
      const group = -proc.pid;
      const alive = () => {
        try {
          process.kill(group, 0);
          return true;
        } catch {
          return false;
        }
      };
      // The whole group: the D-Bus session, the keyring and the program,
      // which saves the project on the way out.
      if (alive()) process.kill(group, 'SIGTERM');
      const end = Date.now() + 15000;
      while (alive() && Date.now() < end) await sleep(100);
      if (alive()) process.kill(group, 'SIGKILL');
      while (alive()) await sleep(50);
    },
  };
}

export async function launchBrowser(): Promise<Browser> {
  const executablePath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
  return chromium.launch({
    executablePath,
    headless: true,
    // The setuid-less sandbox cannot run as root; as any other user it stays on.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--mute-audio'],
  });
}

export async function openPage(browser: Browser, entryURL: string, size = { width: 1200, height: 920 }): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: size, reducedMotion: 'no-preference' });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (process.env.TAVREL_E2E_VERBOSE) console.log(`[page ${m.type()}] ${m.text()}`);
  });
  await page.goto(entryURL);
  return { context, page };
}

export function cleanup(dir: string) {
  rmSync(dir, { recursive: true, force: true });
}
