// Page benchmark: the built page (frontend/dist) in Debian's chromium over a
// small stand-in for the bridge that answers the calls the page makes with a
// project of N clips × 8 cues. Measures, for the 10-clip reference project
// and the 300-clip long project in the same run:
//   - Split opens: click on the Split step (from Select) until the last
//     clip's card is in the page and a frame has been painted;
//   - keystroke to paint: key down in a cue text in the middle of the list
//     until the frame that shows it is presented (Chromium's own record).
// Targets for the long project: keystroke median ≤ 16 ms, worst ≤ 50 ms,
// Split opens in ≤ 500 ms. Usage: node page_bench.cjs FRONTEND_DIR
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const frontend = path.resolve(process.argv[2] || path.join(__dirname, '../../frontend'));
const dist = path.join(frontend, 'dist');
const { chromium } = require(path.join(frontend, 'node_modules', 'playwright-core'));

const cuesPerClip = 8;
const keystrokes = Number(process.env.TAVREL_PAGE_BENCH_KEYS || 60);
const opens = Number(process.env.TAVREL_PAGE_BENCH_OPENS || 5);

function methodID(name) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(`main.${name}`, 'utf8')) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

const words = ['the', 'river', 'runs', 'through', 'a', 'valley', 'where', 'farmers', 'plant', 'their', 'fields'];
function project(clipCount) {
  const clipMs = 24000;
  const cueMs = clipMs / cuesPerClip;
  const segments = [];
  const clips = [];
  for (let c = 0; c < clipCount; c += 1) {
    const cues = [];
    for (let k = 0; k < cuesPerClip; k += 1) {
      const start = c * clipMs + k * cueMs;
      const text = Array.from({ length: 7 }, (_, i) => words[(c * 7 + k * 3 + i) % words.length]).join(' ');
      const seg = { id: `cue-${c}-${k}`, startMs: start, endMs: start + cueMs - 100, text };
      cues.push(seg);
      segments.push(seg);
    }
    clips.push({
      index: c, startMs: c * clipMs, endMs: (c + 1) * clipMs, segments: cues, outputPath: '', status: 'pending',
      needsRender: true, outputVersion: 0, error: '', renderedFingerprint: '',
    });
  }
  const stage = (reached) => ({ reached, hasResult: reached, stale: false });
  return {
    hasProject: true,
    project: {
      name: 'Long talk', targetTimeSec: 24, translateTo: '', videoPath: '/bench/talk.mp4', outputDir: '/bench/talk',
      banner: { imagePath: '', widthPct: 100, xPct: 50, yPct: 50 },
      subtitle: { fontFamily: 'Inter', fontSizePx: 48, colorHex: '#ffffff', outlineHex: '#000000', xPct: 50, yPct: 80 },
      aspect: { width: 9, height: 16 },
    },
    script: { segments, language: 'en', cleaned: true, warnings: [] },
    clips,
    workflow: {
      revision: 5, mode: 'idle', phase: 'idle', clipIndex: -1, jobID: '', runID: '', stage: '', automatic: false,
      error: '', extraction: stage(true), splitting: stage(true), rendering: stage(false), sourceIdentity: 'bench',
      extractionInput: 'bench', splitInput: 'bench', sourceDurationMs: clipCount * clipMs, draftScript: null,
    },
  };
}

// The stand-in bridge: the page's start-up calls, the Select screen's probe
// and preview, and clip edits (stored, so a re-read shows them).
function startServer(snap) {
  const answers = {
    'UpdaterService.GetSnapshot': () => ({}),
    'SystemService.GetProjectFolder': () => ({ path: '/bench', source: 'default', usable: true, error: '' }),
    'SystemService.TranslateTargets': () => [],
    'SystemService.Platform': () => 'linux',
    'FFmpegSetupService.GetSnapshot': () => ({ revision: 1, phase: 'ready', status: { ready: true, version: '5.1', source: 'system' } }),
    'AppService.LoadLastProject': () => true,
    'StoreService.GetSnapshot': () => snap,
    'AuthService.RestoreSession': () => ({ username: 'ann', expiresAt: '', revision: 1, warning: '' }),
    'AuthService.GetSession': () => ({ username: 'ann', expiresAt: '', revision: 1, warning: '' }),
    'FFMPEGService.Probe': () => ({ durationMs: snap.workflow.sourceDurationMs, width: 720, height: 1280, fps: 25, hasAudio: true }),
    'PreviewService.Frame': () => ({ dataURL: '', geometry: {} }),
    'StoreService.UpdateClipContent': ([index, edit]) => {
      const c = snap.clips.find((x) => x.index === index);
      Object.assign(c, { startMs: edit.startMs, endMs: edit.endMs, segments: edit.segments });
      snap.workflow.revision += 1;
      return null;
    },
  };
  const byID = new Map(Object.entries(answers).map(([name, fn]) => [String(methodID(name)), fn]));
  const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/api/call/')) {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const fn = byID.get(url.pathname.slice('/api/call/'.length));
        if (!fn) {
          res.writeHead(404, { 'Content-Type': 'application/json' });
          res.end('{"error":"unknown method"}');
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(fn(JSON.parse(body || '[]')) ?? null));
      });
      return;
    }
    if (url.pathname === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      return;
    }
    const file = path.join(dist, path.normalize(url.pathname).replace(/^\/+/, ''));
    const asset = file.startsWith(dist) && fs.existsSync(file) && fs.statSync(file).isFile() ? file : path.join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': types[path.extname(asset)] || 'application/octet-stream' });
    fs.createReadStream(asset).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Resolves in the page once the frame after the current task has been
// painted: a task posted from a frame callback runs after that frame. The
// browser runs without a display clock (see main), so a frame follows the
// work at once instead of waiting for the next 60 Hz tick. Used to wait for
// a screen; keystrokes are timed by the browser's own record (below).
const afterPaint = `() => new Promise((resolve) => requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => resolve();
  ch.port2.postMessage(0);
}))`;

// Keystroke to paint is read from Chromium's own latency record of each key
// press ("EventLatency" in the trace's input category): from the key event's
// creation in the browser to the presentation of the frame that carries its
// effect, the typed character. A task posted from the frame after the key
// is no such measure: it ends before that frame is rastered and shown, and
// it waits behind whatever else is queued then (the key release, the
// selection change, the page's own tasks).
function keyLatencies(events) {
  const open = new Map();
  const out = [];
  for (const e of [...events].sort((a, b) => a.ts - b.ts)) {
    if (e.ph !== 'b' && e.ph !== 'e') continue;
    const key = `${e.pid}:${e.id2?.local ?? e.id2?.global ?? e.id}`;
    if (e.name === 'EventLatency' && e.ph === 'b') {
      open.set(key, { begin: e, presented: false, stages: [] });
    } else if (open.has(key)) {
      const o = open.get(key);
      if (e.name === 'EventLatency' && e.ph === 'e') {
        open.delete(key);
        if (o.begin.args?.event_latency?.event_type === 'KEY_PRESSED') out.push({ ms: (e.ts - o.begin.ts) / 1000, presented: o.presented, stages: o.stages });
      } else if (e.ph === 'b') {
        o.stages.push(e.name);
        if (e.name === 'SubmitCompositorFrameToPresentationCompositorFrame') o.presented = true;
      }
    }
  }
  return out;
}

// Keystrokes into the focused field, each one after the frame of the one
// before has been drawn.
async function typeMeasured(page, count) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: ['input'] } });
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press(i % 9 === 8 ? 'Backspace' : 'KeyA');
    await page.evaluate(afterPaint);
    await page.evaluate(afterPaint);
  }
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  // On a loaded machine the trace may lose the record of a few key presses;
  // those keys are not timed and are counted. Only the timed ones count
  // toward the figures, and the run fails only on a missed target.
  const keys = keyLatencies(events);
  const missing = Math.max(0, count - keys.length);
  // A key whose frame never reached the screen (dropped by the compositor)
  // has no presentation to time: it is left out and counted as well.
  const unseen = keys.filter((k) => !k.presented);
  const ms = keys.filter((k) => k.presented).map((k) => k.ms);
  if (ms.length === 0) throw new Error(`none of ${count} keystrokes could be timed (${keys.length} in the trace, none presented)`);
  return Object.assign(ms, { unseen: unseen.length + missing, timed: ms.length });
}

// The same measure on a bare text area: what the browser itself takes.
async function floor(browser) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 920 } });
  const page = await context.newPage();
  try {
    await page.setContent('<textarea id="t"></textarea>');
    await page.click('#t');
    const keys = await typeMeasured(page, keystrokes);
    return { keyMedian: median(keys), keyWorst: Math.max(...keys), unseen: keys.unseen, timed: keys.timed };
  } finally {
    await context.close();
  }
}

async function measure(browser, clipCount) {
  const snap = project(clipCount);
  const server = await startServer(snap);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await browser.newContext({ viewport: { width: 1200, height: 920 } });
  const page = await context.newPage();
  try {
    await page.goto(`${origin}/select`);
    await page.getByRole('button', { name: /Split/ }).waitFor({ state: 'visible', timeout: 60000 });
    await page.waitForFunction(
      () => [...document.querySelectorAll('nav button')].some((b) => /Split/.test(b.textContent) && !b.disabled),
      undefined,
      { timeout: 60000 },
    );

    // Open: the last card is in the list and the first cards' editors are drawn.
    const last = `#clip-${clipCount - 1}-title`;
    const first = '#clip-0-cue-0-text';
    const openTimes = [];
    for (let i = 0; i < opens; i += 1) {
      await page.evaluate(afterPaint);
      const ms = await page.evaluate(async ({ last, first, afterPaint }) => {
        const paint = eval(afterPaint);
        const button = [...document.querySelectorAll('nav button')].find((b) => /Split/.test(b.textContent));
        const t0 = performance.now();
        button.click();
        while (!document.querySelector(last) || !document.querySelector(first)) await new Promise((r) => setTimeout(r, 1));
        await paint();
        return performance.now() - t0;
      }, { last, first, afterPaint });
      openTimes.push(ms);
      await page.getByRole('button', { name: /Select/ }).click();
      await page.waitForURL('**/select');
    }
    await page.getByRole('button', { name: /Split/ }).click();
    await page.waitForSelector(last);

    // A cue text in the middle of the list, scrolled into view.
    const mid = Math.floor(clipCount / 2);
    const field = page.locator(`#clip-${mid}-cue-4-text`);
    await page.locator(`#clip-${mid}-title`).scrollIntoViewIfNeeded();
    await field.waitFor();
    await field.scrollIntoViewIfNeeded();
    await field.click();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () =>
      Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metrics();
    const keys = await typeMeasured(page, keystrokes);
    const m1 = await metrics();
    const per = (k) => ((m1[k] - m0[k]) * 1000) / keystrokes;
    const split = { script: per('ScriptDuration'), style: per('RecalcStyleDuration'), layout: per('LayoutDuration') };
    // The typed text reached the field: the measure is of real edits.
    const typed = await field.inputValue();
    if (!typed.includes('a')) throw new Error(`the keystrokes did not reach the cue text: ${JSON.stringify(typed)}`);
    return {
      clipCount, open: median(openTimes), openWorst: Math.max(...openTimes), keyMedian: median(keys), keyWorst: Math.max(...keys), split,
      unseen: keys.unseen, timed: keys.timed,
    };
  } finally {
    await context.close();
    server.close();
  }
}

async function main() {
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built page in ${dist} (make page)`);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    // No display clock: frames are drawn as soon as there is something to
    // draw, so the figures are the page's work and paint, not vsync waits.
    args: ['--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit'],
  });
  try {
    // A warm-up run, so that neither measured run pays for the first start.
    await measure(browser, 10);
    const small = await measure(browser, 10);
    const long = await measure(browser, 300);
    const bare = await floor(browser);
    const f = (v) => v.toFixed(1).padStart(7);
    const dropped = (r) => (r.unseen ? `, ${r.timed} of ${keystrokes} keystrokes timed (the others had no presented frame in the trace)` : '');
    console.log(`page: a bare text area: keystroke to paint median ${f(bare.keyMedian)} ms, worst ${f(bare.keyWorst)} ms${dropped(bare)}`);
    for (const r of [small, long]) {
      console.log(
        `page: ${String(r.clipCount).padStart(3)} clips × ${cuesPerClip} cues: Split opens ${f(r.open)} ms (worst ${f(r.openWorst)}), ` +
          `keystroke to paint median ${f(r.keyMedian)} ms, worst ${f(r.keyWorst)} ms ` +
          `(per keystroke: script ${r.split.script.toFixed(1)}, style ${r.split.style.toFixed(1)}, layout ${r.split.layout.toFixed(1)} ms)${dropped(r)}`,
      );
    }
    console.log(
      `page: ratio 300/10: Split opens ×${(long.open / small.open).toFixed(2)}, keystroke median ×${(long.keyMedian / small.keyMedian).toFixed(2)}, ` +
        `worst ×${(long.keyWorst / small.keyWorst).toFixed(2)}`,
    );
    let missed = false;
    const ok = (cond) => {
      if (!cond) missed = true;
      return cond ? 'met' : 'MISSED';
    };
    console.log(
      `page: targets for 300 clips: keystroke median ≤ 16 ms ${ok(long.keyMedian <= 16)}, worst ≤ 50 ms ${ok(long.keyWorst <= 50)}, ` +
        `Split opens ≤ 500 ms ${ok(long.open <= 500)}`,
    );
    if (missed) process.exitCode = 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
