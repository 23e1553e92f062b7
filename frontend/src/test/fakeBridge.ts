// A small bridge double: answers calls from a table of handlers, records
// every call, and delivers events to the page's subscribers.
import { type Bridge, CancelledError, type EventHandler, setBridge } from '../bridge/client';
import { resetOps } from '../state/ops';
import { resetState } from '../state/store';

type Handler = (args: unknown[], signal?: AbortSignal) => unknown | Promise<unknown>;

export class FakeBridge implements Bridge {
  readonly calls: { method: string; args: unknown[] }[] = [];
  private readonly subs = new Map<string, Set<EventHandler>>();
  private readonly reconnects = new Set<() => void>();
  constructor(public handlers: Record<string, Handler> = {}) {}

  async call(service: string, method: string, args: unknown[], signal?: AbortSignal): Promise<unknown> {
    const name = `${service}.${method}`;
    this.calls.push({ method: name, args });
    const h = this.handlers[name];
    if (!h) throw new Error(`no handler for ${name}`);
    if (signal?.aborted) throw new CancelledError();
    return await h(args, signal);
  }

  subscribe(topic: string, handler: EventHandler): () => void {
    if (!this.subs.has(topic)) this.subs.set(topic, new Set());
    this.subs.get(topic)!.add(handler);
    return () => this.subs.get(topic)?.delete(handler);
  }

  onReconnect(handler: () => void): () => void {
    this.reconnects.add(handler);
    return () => this.reconnects.delete(handler);
  }

  emit(topic: string, payload: unknown) {
    for (const h of this.subs.get(topic) ?? []) h(payload);
  }

  reconnect() {
    for (const h of this.reconnects) h();
  }

  called(method: string) {
    return this.calls.filter((c) => c.method === method);
  }
}

export function installFake(handlers: Record<string, Handler> = {}): FakeBridge {
  resetState();
  resetOps();
  const b = new FakeBridge(handlers);
  setBridge(b);
  return b;
}

export const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

// Records of the shapes the core sends, with a few fields set.
export const project = (over: Record<string, unknown> = {}) => ({
  name: 'Talk', targetTimeSec: 30, translateTo: '', videoPath: '/v/talk.mp4', outputDir: '/v/talk',
  banner: { imagePath: '', widthPct: 100, xPct: 50, yPct: 50 },
  subtitle: { fontFamily: 'Inter', fontSizePx: 48, colorHex: '#ffffff', outlineHex: '#000000', xPct: 50, yPct: 50 },
  aspect: { width: 9, height: 16 },
  ...over,
});

export const clip = (index: number, over: Record<string, unknown> = {}) => ({
  index, startMs: index * 10000, endMs: index * 10000 + 10000, outputPath: '', status: 'pending', needsRender: true,
  outputVersion: 0, error: '', renderedFingerprint: '',
  segments: [{ id: `c${index}`, startMs: index * 10000, endMs: index * 10000 + 4000, text: `cue ${index}` }],
  ...over,
});

export const workflow = (over: Record<string, unknown> = {}) => ({
  revision: 1, mode: 'idle', phase: 'idle', clipIndex: -1, jobID: '', runID: '', stage: '', automatic: false,
  extraction: { reached: false, hasResult: false, stale: false },
  splitting: { reached: false, hasResult: false, stale: false },
  rendering: { reached: false, hasResult: false, stale: false },
  draftScript: null,
  ...over,
});

export const snapshot = (over: Record<string, unknown> = {}) => ({
  hasProject: true, project: project(), script: { segments: [], language: '', cleaned: false }, clips: [],
  workflow: workflow(), ...over,
});
