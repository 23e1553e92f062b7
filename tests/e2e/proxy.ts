// A loopback HTTP proxy in front of the program, so that a test can cut the
// page's event stream as a flaky connection would, and keep it cut for a
// while. Host and Origin are rewritten to the program's own, as the page
// would send them when talking to it directly.
//
// With `pageDir` (a built page's folder) the proxy answers the page's own
// files from there instead of the program's embedded ones, so that the
// suite can be pointed at another build of the page (an older one, to show
// that a case catches the fault it was written for). The program still
// answers the request, so the entry URL's cookie and redirect hold.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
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

const pageTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

// The file of `pageDir` answering `path`; index.html for in-page routes.
function pageFile(pageDir: string, path: string): string {
  const rel = normalize(decodeURIComponent(path.split('?')[0])).replace(/^(\.\.[/\\])+/, '');
  const file = join(pageDir, rel);
  return file.startsWith(pageDir) && existsSync(file) && statSync(file).isFile() ? file : join(pageDir, 'index.html');
}

export async function startProxy(target: string, opts: { pageDir?: string } = {}): Promise<StreamProxy> {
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
    const path = req.url ?? '/';
    const ownPage = opts.pageDir && !path.startsWith('/api/') && !path.startsWith('/media/');
    const up = request({ host: t.hostname, port: t.port, path: req.url, method: req.method, headers }, (ur) => {
      const out = { ...ur.headers };
      if (typeof out.location === 'string') out.location = out.location.replace(t.origin, self);
      if (ownPage && ur.statusCode === 200) {
        const file = pageFile(opts.pageDir!, path);
        const body = readFileSync(file);
        ur.resume();
        // The program's own body may come compressed; this one does not.
        for (const h of ['content-length', 'transfer-encoding', 'content-encoding', 'etag', 'last-modified']) delete out[h];
        res.writeHead(200, { ...out, 'content-type': pageTypes[extname(file)] ?? 'application/octet-stream', 'content-length': body.length });
        res.end(req.method === 'HEAD' ? undefined : body);
        return;
      }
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
