// Start-up benchmark: process start → first contentful paint in Debian's
// chromium, for the real program in headless mode (its entry URL taken
// from --url-file, as the end-to-end harness does) against the same built
// files (frontend/dist) from a plain static server started here the same
// way, interleaved in one run. Three cases of the program: no project, a
// last project whose source is a 1 GiB (sparse) file whose mtime is touched
// before each start so the digest cache misses and it is hashed again, and
// one whose 1 GiB source is unchanged, so its digest comes from the cache.
// Then GetSnapshot of a 2 000-cue project over the bridge, asked as
// chromium asks (Accept-Encoding: gzip, deflate, br), as the window asks
// (gzip) and as a plain client (none).
// Targets: median FCP ≤ 1.2× static in every case; GetSnapshot median
// ≤ 1.5× plain for chromium and the window.
// Usage: node startup_bench.cjs TAVREL_BINARY FRONTEND_DIR
// (TAVREL_STARTUP_BENCH_RUNS: runs per case, at least 5; default 7.)
'use strict';
const { spawn } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bin = path.resolve(process.argv[2] || '');
const frontend = path.resolve(process.argv[3] || path.join(__dirname, '../../frontend'));
const dist = path.join(frontend, 'dist');
const { chromium } = require(path.join(frontend, 'node_modules', 'playwright-core'));
const runs = Math.max(5, Number(process.env.TAVREL_STARTUP_BENCH_RUNS || 7));
const snapshotRounds = Number(process.env.TAVREL_STARTUP_BENCH_SNAPSHOTS || 30);
const cueCount = 2000;
const cuesPerClip = 8;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowEpoch = () => performance.timeOrigin + performance.now();
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function methodID(service, method) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(`main.${service}.${method}`, 'utf8')) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// Private folders for one user of the program; kept from one start to the next.
function makeHome(root, name) {
  const dir = path.join(root, name);
  const h = {
    dir,
    config: path.join(dir, 'config'),
    run: path.join(dir, 'run'),
    home: path.join(dir, 'home'),
    tmp: path.join(dir, 'tmp'),
  };
  for (const d of [h.config, h.run, h.home, h.tmp, path.join(h.home, 'Documents')]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(h.config, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  h.urlFile = path.join(h.run, 'entry-url');
  return h;
}

async function waitURL(file, proc, what) {
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`${what} ended before it listened (${proc.exitCode ?? proc.signalCode})`);
    try {
      const text = fs.readFileSync(file, 'utf8');
      if (text.endsWith('\n')) return text.trim();
    } catch {
      /* not there yet */
    }
    await sleep(2);
  }
}

function stopped(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve();
    else proc.once('exit', () => resolve());
  });
}

// Starts the program in `h`; `at` is the epoch time just before the spawn.
async function startProgram(h) {
  fs.rmSync(h.urlFile, { force: true });
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: h.home,
    XDG_CONFIG_HOME: h.config,
    XDG_DATA_HOME: path.join(h.home, '.local/share'),
    XDG_CACHE_HOME: path.join(h.home, '.cache'),
    XDG_RUNTIME_DIR: h.run,
    TMPDIR: h.tmp,
  };
  let output = '';
  const at = nowEpoch();
  const proc = spawn(bin, ['--headless', '--url-file', h.urlFile], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  let url;
  try {
    url = await waitURL(h.urlFile, proc, 'tavrel');
  } catch (e) {
    throw new Error(`${e.message}\n${output}`);
  }
  const u = new URL(url);
  return {
    at, url, proc, host: u.hostname, port: Number(u.port), token: u.searchParams.get('token') || '', log: () => output,
    stop: async () => {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await stopped(proc);
    },
  };
}

async function startStatic(root) {
  const urlFile = path.join(root, 'static-url');
  fs.rmSync(urlFile, { force: true });
  const at = nowEpoch();
  const proc = spawn(process.execPath, [path.join(__dirname, 'static_server.cjs'), dist, urlFile], { stdio: 'ignore' });
  const url = await waitURL(urlFile, proc, 'the static server');
  return {
    at, url, proc,
    stop: async () => {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await stopped(proc);
    },
  };
}

// One call over the bridge; the body as sent and the encoding it came in.
function bridgeCall(p, service, method, args = [], acceptEncoding = null, agent = undefined) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const headers = { 'X-Tavrel-Token': p.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
    if (acceptEncoding !== null) headers['Accept-Encoding'] = acceptEncoding;
    const req = http.request(
      { host: p.host, port: p.port, method: 'POST', path: `/api/call/${methodID(service, method)}`, headers, agent },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const data = Buffer.concat(chunks);
          if (res.statusCode !== 200) reject(new Error(`${service}.${method}: ${res.statusCode} ${data.toString().slice(0, 200)}`));
          else resolve({ data, encoding: res.headers['content-encoding'] || 'identity' });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}
const callJSON = async (p, service, method, args) => {
  const r = await bridgeCall(p, service, method, args);
  return r.data.length ? JSON.parse(r.data.toString()) : null;
};

// Opens `url` in a fresh browser context (an empty cache) and answers the
// time from `at` (the server's spawn) to the first contentful paint.
async function firstPaint(browser, start) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 920 } });
  try {
    const page = await context.newPage();
    const server = await start();
    try {
      await page.goto(server.url, { waitUntil: 'commit' });
      const handle = await page.waitForFunction(() => {
        const e = performance.getEntriesByName('first-contentful-paint')[0];
        return e ? { origin: performance.timeOrigin, start: e.startTime } : null;
      }, null, { timeout: 120000 });
      const fcp = await handle.jsonValue();
      // Where the part from navigation to FCP goes: the entry redirect, the
      // page's own files, the evaluation of its script.
      const nav = await page.evaluate(() => {
        const n = performance.getEntriesByType('navigation')[0];
        const js = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/assets/index.js'));
        return { redirect: n.redirectEnd, html: n.responseEnd, script: js ? js.responseEnd : 0, ready: n.domContentLoadedEventStart };
      });
      return { total: fcp.origin + fcp.start - server.at, inPage: fcp.start, nav };
    } finally {
      await server.stop();
    }
  } finally {
    await context.close();
  }
}

const words = ['the', 'river', 'runs', 'through', 'a', 'valley', 'where', 'farmers', 'plant', 'their', 'fields'];
function cues() {
  const out = [];
  for (let i = 0; i < cueCount; i += 1) {
    const text = Array.from({ length: 7 }, (_, k) => words[(i * 3 + k) % words.length]).join(' ');
    out.push({ id: `cue-${i}`, startMs: i * 3000, endMs: i * 3000 + 2900, text });
  }
  return out;
}

// A project in `h` whose script and clips hold `cueCount` cues.
async function makeCueProject(h) {
  const p = await startProgram(h);
  try {
    await callJSON(p, 'StoreService', 'NewProject', []);
    const segments = cues();
    await callJSON(p, 'StoreService', 'SetScript', [{ segments, language: 'en', cleaned: true }]);
    const clips = [];
    for (let c = 0; c * cuesPerClip < segments.length; c += 1) {
      const mine = segments.slice(c * cuesPerClip, (c + 1) * cuesPerClip);
      clips.push({
        index: c + 1, startMs: mine[0].startMs, endMs: mine[mine.length - 1].endMs, segments: mine, outputPath: '',
        status: 'pending', needsRender: true, outputVersion: 0, error: '', renderedFingerprint: '',
      });
    }
    await callJSON(p, 'StoreService', 'SetClips', [clips]);
  } finally {
    await p.stop();
  }
}

// A project in `h` whose source is `source`; made small, then grown to
// 1 GiB, so that making it does not hash it.
async function makeSourceProject(h, source) {
  fs.writeFileSync(source, 'a small source');
  const p = await startProgram(h);
  try {
    await callJSON(p, 'StoreService', 'NewProject', []);
    const project = await callJSON(p, 'StoreService', 'GetProject', []);
    project.name = 'Large source';
    project.videoPath = source;
    await callJSON(p, 'StoreService', 'SetProject', [project]);
  } finally {
    await p.stop();
  }
  fs.truncateSync(source, 1 << 30);
}

// Starts of the program in `h` that last until its last project is
// restored, so that the source's digest is in the persistent cache. A
// measured start ends at first paint, long before a 1 GiB source is hashed,
// and a restore stopped by quit stores no digest: without these starts the
// cache would never be filled and every start would hash the source again.
async function fillDigestCache(h) {
  const restore = async () => {
    const p = await startProgram(h);
    try {
      const t0 = performance.now();
      if ((await callJSON(p, 'AppService', 'LoadLastProject', [])) !== true) throw new Error('the last project was not restored');
      return performance.now() - t0;
    } finally {
      await p.stop();
    }
  };
  const hashed = await restore();
  const cached = await restore();
  if (cached * 4 > hashed) throw new Error(`the digest did not come from the cache (restores of ${hashed.toFixed(0)} and ${cached.toFixed(0)} ms)`);
}

async function snapshotTimes(h) {
  const p = await startProgram(h);
  const askers = [
    { name: 'as chromium asks (gzip, deflate, br)', header: 'gzip, deflate, br' },
    { name: 'as the window asks (gzip)', header: 'gzip' },
    { name: 'as a plain client (none)', header: null },
  ];
  try {
    const snap = JSON.parse((await bridgeCall(p, 'StoreService', 'GetSnapshot')).data.toString());
    const held = snap.script.segments.length + snap.clips.reduce((n, c) => n + c.segments.length, 0);
    if (snap.script.segments.length !== cueCount) throw new Error(`the project holds ${snap.script.segments.length} cues`);
    for (const a of askers) {
      a.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      a.times = [];
      // Warm-up.
      for (let i = 0; i < 3; i += 1) await bridgeCall(p, 'StoreService', 'GetSnapshot', [], a.header, a.agent);
    }
    for (let round = 0; round < snapshotRounds; round += 1) {
      for (let k = 0; k < askers.length; k += 1) {
        const a = askers[(round + k) % askers.length];
        const t0 = performance.now();
        const r = await bridgeCall(p, 'StoreService', 'GetSnapshot', [], a.header, a.agent);
        a.times.push(performance.now() - t0);
        a.bytes = r.data.length;
        a.encoding = r.encoding;
      }
    }
    for (const a of askers) a.agent.destroy();
    return { askers, held };
  } finally {
    await p.stop();
  }
}

async function main() {
  if (!fs.existsSync(bin)) throw new Error(`no program at ${bin}`);
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built page in ${dist} (make page)`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-startup-bench-'));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu'],
  });
  try {
    const empty = makeHome(root, 'empty');
    const large = makeHome(root, 'large');
    const kept = makeHome(root, 'kept');
    const cued = makeHome(root, 'cues');
    const source = path.join(root, 'source.mp4');
    await makeSourceProject(large, source);
    await makeSourceProject(kept, path.join(root, 'kept.mp4'));
    await fillDigestCache(kept);
    await makeCueProject(cued);

    const cases = [
      { name: 'static server', start: () => startStatic(root), times: [], inPage: [], nav: [] },
      { name: 'tavrel, no project', start: () => startProgram(empty), times: [], inPage: [], nav: [] },
      {
        name: 'tavrel, 1 GiB source',
        start: () => {
          // A new mtime: the persistent digest cache misses, the source is hashed.
          const t = new Date();
          fs.utimesSync(source, t, t);
          return startProgram(large);
        },
        times: [], inPage: [], nav: [],
      },
      // The same source unchanged since the last start: its digest comes
      // from the persistent cache (filled by fillDigestCache).
      { name: 'tavrel, 1 GiB unchanged', start: () => startProgram(kept), times: [], inPage: [], nav: [] },
    ];
    // A warm-up of each, so that no measured start pays for the first one.
    for (const c of cases) await firstPaint(browser, c.start);
    for (let round = 0; round < runs; round += 1) {
      for (let k = 0; k < cases.length; k += 1) {
        const c = cases[(round + k) % cases.length];
        const r = await firstPaint(browser, c.start);
        c.times.push(r.total);
        c.inPage.push(r.inPage);
        c.nav.push(r.nav);
      }
    }
    const f = (v) => v.toFixed(1).padStart(7);
    const verdict = (ok) => (ok ? 'PASS' : 'MISSED');
    const ref = median(cases[0].times);
    const missed = [];
    console.log(`startup: process start → first contentful paint, median of ${runs} runs (interleaved):`);
    for (const c of cases) {
      const m = median(c.times);
      let line = `startup:   ${c.name.padEnd(24)} ${f(m)} ms (min ${f(Math.min(...c.times))}, max ${f(Math.max(...c.times))}; ` +
        `navigation → FCP ${f(median(c.inPage))} ms)`;
      if (c !== cases[0]) {
        const ratio = m / ref;
        line += ` ×${ratio.toFixed(2)} of static, target ≤ 1.2× ${verdict(ratio <= 1.2)}`;
        if (ratio > 1.2) missed.push(c.name);
      }
      console.log(line);
    }
    console.log('startup: navigation → FCP in parts (medians, ms from navigation start): redirect end, index.html end, index.js end, DOMContentLoaded');
    for (const c of cases) {
      const at = (k) => f(median(c.nav.map((n) => n[k])));
      console.log(`startup:   ${c.name.padEnd(24)} ${at('redirect')} ${at('html')} ${at('script')} ${at('ready')}`);
    }

    const snap = await snapshotTimes(cued);
    const plain = snap.askers[2];
    const plainMedian = median(plain.times);
    console.log(`startup: GetSnapshot of ${cueCount} cues (${snap.held} in script and clips), median of ${snapshotRounds} calls (interleaved):`);
    for (const a of snap.askers) {
      const m = median(a.times);
      let line = `startup:   ${a.name.padEnd(38)} ${f(m)} ms, ${a.bytes} bytes ${a.encoding}`;
      if (a !== plain) {
        const ratio = m / plainMedian;
        line += ` ×${ratio.toFixed(2)} of plain, target ≤ 1.5× ${verdict(ratio <= 1.5)}`;
        if (ratio > 1.5) missed.push(`GetSnapshot ${a.name}`);
      }
      console.log(line);
    }
    console.log(`startup: cores ${os.cpus().length}; ${missed.length ? `MISSED: ${missed.join('; ')}` : 'every target PASS'}`);
  } finally {
    await browser.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
