// A loopback HTTP proxy in front of the program, so that a test can cut the
// page's event stream as a flaky connection would, and keep it cut for a
// while. Host and Origin are rewritten to the program's own, as the page
// would send them when talking to it directly.
import { createServer, request, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';

export interface StreamProxy {
  origin: string;
  // Ends every open event stream and, while `blocked`, refuses new ones.
  dropEvents: (blocked: boolean) => void;
  unblock: () => void;
  eventConnections: () => number;
  close: () => Promise<void>;
}

export async function startProxy(target: string): Promise<StreamProxy> {
  const t = new URL(target);
  const streams = new Set<{ res: ServerResponse; up: IncomingMessage }>();
  const sockets = new Set<Socket>();
  let blocked = false;
  let eventConnections = 0;
  let self = '';

  const server = createServer((req, res) => {
    const isEvents = (req.url ?? '').startsWith('/api/events');
    if (isEvents && blocked) {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('stream blocked by the test');
      return;
    }
    const headers = { ...req.headers, host: t.host };
    if (headers.origin) headers.origin = t.origin;
    if (headers.referer) headers.referer = String(headers.referer).replace(self, t.origin);
    const up = request({ host: t.hostname, port: t.port, path: req.url, method: req.method, headers }, (ur) => {
      const out = { ...ur.headers };
      if (typeof out.location === 'string') out.location = out.location.replace(t.origin, self);
      res.writeHead(ur.statusCode ?? 502, out);
      ur.pipe(res);
      if (isEvents) {
        eventConnections += 1;
        const entry = { res, up: ur };
        streams.add(entry);
        res.on('close', () => streams.delete(entry));
      }
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  self = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin: self,
    dropEvents: (block) => {
      blocked = block;
      for (const s of streams) {
        s.up.destroy();
        s.res.destroy();
      }
      streams.clear();
    },
    unblock: () => {
      blocked = false;
    },
    eventConnections: () => eventConnections,
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
