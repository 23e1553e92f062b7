// The page's only way to the core: service calls and pushed events. The
// running page uses `HttpBridge`; unit tests install a double with
// `setBridge`.
import { methodID } from './fnv';
import { type MethodName, type Methods, type ServiceName, type Topic, methodIDs, resultDecoders } from '../generated/contract';

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  // Resolves with the method's decoded JSON result; rejects with an Error
  // whose message is the service's text. An aborted signal cancels the
  // call on the core and rejects with a `CancelledError`.
  call(service: string, method: string, args: unknown[], signal?: AbortSignal): Promise<unknown>;
  // Subscribes to one of the topics the core emits (generated/contract.ts:
  // Events, eventDecoders); returns the unsubscribe function.
  subscribe(topic: Topic, handler: EventHandler): () => void;
  // Called after the event stream came back from a drop.
  onReconnect(handler: () => void): () => void;
}

export class CancelledError extends Error {
  constructor() {
    super('context canceled');
    this.name = 'CancelledError';
  }
}

export const isCancelled = (e: unknown): boolean =>
  e instanceof CancelledError || (e instanceof DOMException && e.name === 'AbortError');

let callCounter = 0;
const newCallID = (): string => {
  callCounter += 1;
  const rand =
    typeof crypto !== 'undefined' && 'getRandomValues' in crypto
      ? Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('')
      : Math.random().toString(16).slice(2);
  return `${rand}-${callCounter}`;
};

export class HttpBridge implements Bridge {
  private source: EventSource | null = null;
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly reconnectHandlers = new Set<() => void>();
  private dropped = false;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryDelay = 500;

  constructor(private readonly base = '') {}

  async call(service: string, method: string, args: unknown[], signal?: AbortSignal): Promise<unknown> {
    if (signal?.aborted) throw new CancelledError();
    const callID = newCallID();
    const ctrl = new AbortController();
    const onAbort = () => {
      ctrl.abort();
      void fetch(`${this.base}/api/cancel/${encodeURIComponent(callID)}`, { method: 'POST', credentials: 'same-origin' }).catch(
        () => undefined,
      );
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      const res = await fetch(`${this.base}/api/call/${idOf(service, method)}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Call-ID': callID },
        body: JSON.stringify(args),
        signal: ctrl.signal,
      });
      const text = await res.text();
      if (signal?.aborted) throw new CancelledError();
      if (res.ok) return text === '' ? null : JSON.parse(text);
      let message = `${service}.${method}: HTTP ${res.status}`;
      try {
        const body = JSON.parse(text) as { error?: unknown };
        if (typeof body?.error === 'string') message = body.error;
      } catch {
        /* not JSON: keep the status text */
      }
      if (message === 'context canceled') throw new CancelledError();
      throw new Error(message);
    } catch (e) {
      if (signal?.aborted) throw new CancelledError();
      throw e;
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }
  }

  subscribe(topic: Topic, handler: EventHandler): () => void {
    let set = this.handlers.get(topic);
    if (!set) {
      set = new Set();
      this.handlers.set(topic, set);
      this.source?.addEventListener(topic, this.dispatch);
    }
    set.add(handler);
    this.ensureStream();
    return () => {
      set?.delete(handler);
    };
  }

  onReconnect(handler: () => void): () => void {
    this.reconnectHandlers.add(handler);
    return () => this.reconnectHandlers.delete(handler);
  }

  private readonly dispatch = (ev: Event) => {
    const me = ev as MessageEvent<string>;
    let payload: unknown = null;
    try {
      payload = JSON.parse(me.data);
    } catch {
      payload = null;
    }
    for (const h of [...(this.handlers.get(me.type) ?? [])]) h(payload);
  };

  private ensureStream() {
    if (this.source || typeof EventSource === 'undefined') return;
    const es = new EventSource(`${this.base}/api/events`, { withCredentials: true });
    this.source = es;
    for (const topic of this.handlers.keys()) es.addEventListener(topic, this.dispatch);
    es.onopen = () => {
      this.retryDelay = 500;
      if (this.dropped) {
        this.dropped = false;
        for (const h of [...this.reconnectHandlers]) h();
      }
    };
    es.onerror = () => {
      this.dropped = true;
      // The browser retries by itself while the stream is CONNECTING; a
      // CLOSED stream (an error status) needs a fresh EventSource.
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        this.source = null;
        clearTimeout(this.retryTimer);
        this.retryTimer = setTimeout(() => this.ensureStream(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, 5000);
      }
    };
  }
}

let current: Bridge | null = null;

export function setBridge(b: Bridge): void {
  current = b;
}

export function bridge(): Bridge {
  if (!current) current = new HttpBridge();
  return current;
}

// A method's ID from the generated contract; a name the contract does not
// know (a test's own service) by the same hash the core uses.
const idOf = (service: string, method: string): number =>
  (methodIDs as Record<string, Record<string, number> | undefined>)[service]?.[method] ?? methodID(service, method);

type Sig<S extends ServiceName, M extends MethodName<S>> = Methods[S][M] extends { args: infer A; result: infer R }
  ? { args: A; result: R }
  : never;
type CallRest<S extends ServiceName, M extends MethodName<S>> = Sig<S, M>['args'] extends []
  ? [args?: [], signal?: AbortSignal]
  : [args: Sig<S, M>['args'], signal?: AbortSignal];

// Calls a bound method with its typed arguments and resolves with its
// result, decoded by the contract's decoder for it (generated/contract.ts).
export async function call<S extends ServiceName, M extends MethodName<S>>(
  service: S,
  method: M,
  ...[args, signal]: CallRest<S, M>
): Promise<Sig<S, M>['result']> {
  const raw = await bridge().call(service, method, (args ?? []) as unknown[], signal);
  const decode = resultDecoders[service][method] as (v: unknown) => Sig<S, M>['result'];
  return decode(raw);
}
