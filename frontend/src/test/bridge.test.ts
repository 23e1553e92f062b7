// @vitest-environment node
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CancelledError, HttpBridge } from '../bridge/client';
import { methodID } from '../bridge/fnv';

let server: Server;
let base = '';
const seen: { path: string; callID: string; body: string }[] = [];
const held: (() => void)[] = [];

beforeAll(async () => {
  server = createServer((req: IncomingMessage, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ path: req.url ?? '', callID: String(req.headers['x-call-id'] ?? ''), body });
      const id = Number((req.url ?? '').split('/').pop());
      if (req.url?.startsWith('/api/cancel/')) {
        res.end('true');
        for (const release of held.splice(0)) release();
        return;
      }
      if (id === methodID('StoreService', 'GetSnapshot')) {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ hasProject: false, echo: JSON.parse(body) }));
      } else if (id === methodID('AuthService', 'Login')) {
        res.statusCode = 422;
        res.end(JSON.stringify({ error: 'Invalid username or password' }));
      } else if (id === methodID('StoreService', 'StartPipeline')) {
        held.push(() => {
          res.statusCode = 422;
          res.end(JSON.stringify({ error: 'context canceled' }));
        });
      } else {
        res.statusCode = 404;
        res.end('not found');
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(
  () =>
    new Promise<void>((r) => {
      server.closeAllConnections();
      server.close(() => r());
    }),
);

describe('HttpBridge calls', () => {
  it('posts the arguments as a JSON array to the method ID with a call ID', async () => {
    const b = new HttpBridge(base);
    const out = (await b.call('StoreService', 'GetSnapshot', [1, 'two'])) as { echo: unknown };
    expect(out.echo).toEqual([1, 'two']);
    const req = seen.at(-1)!;
    expect(req.path).toBe('/api/call/2125937888');
    expect(req.callID).toMatch(/^[0-9a-f]{16}-\d+$/);
  });

  it('fails with the service text of an error answer, and with the status otherwise', async () => {
    const b = new HttpBridge(base);
    await expect(b.call('AuthService', 'Login', ['a', 'b'])).rejects.toThrow(/^Invalid username or password$/);
    await expect(b.call('Nope', 'Nothing', [])).rejects.toThrow('Nope.Nothing: HTTP 404');
  });

  it('cancels a running call on the core through its call ID', async () => {
    const b = new HttpBridge(base);
    const ctrl = new AbortController();
    const p = b.call('StoreService', 'StartPipeline', [], ctrl.signal);
    await new Promise((r) => setTimeout(r, 50));
    const callID = seen.at(-1)!.callID;
    ctrl.abort();
    await expect(p).rejects.toBeInstanceOf(CancelledError);
    await new Promise((r) => setTimeout(r, 50));
    expect(seen.some((s) => s.path === `/api/cancel/${callID}`)).toBe(true);
  });
});
