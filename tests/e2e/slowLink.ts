// A loopback TCP link in front of the speech service that can hold the
// service's answers back for a while, so that a job takes as long as a case
// needs (a veil to look at, a job long enough for a desktop notification).
// It forwards bytes as they are (TLS passes through untouched); only the
// service's answers to the program are delayed, in order.
import { createConnection, createServer, type Socket } from 'node:net';
import type { AddressInfo } from 'node:net';

export interface SlowLink {
  origin: string;
  // Every chunk the service sends from now on reaches the program this much later.
  setDelay: (ms: number) => void;
  close: () => Promise<void>;
}

export async function startSlowLink(target: string): Promise<SlowLink> {
  const t = new URL(target);
  let delayMs = 0;
  const sockets = new Set<Socket>();
  const server = createServer((client) => {
    const up = createConnection({ host: t.hostname, port: Number(t.port) });
    sockets.add(client);
    sockets.add(up);
    client.on('close', () => sockets.delete(client));
    up.on('close', () => sockets.delete(up));
    // Whether the program has sent anything since the service last spoke:
    // only then is what the service sends an answer to be held back. What
    // it sends unasked (closing an idle connection) and its TLS handshake
    // (records of type 22) pass at once, so that the program neither
    // reuses a connection the service has closed nor gives up connecting.
    let asked = false;
    client.on('data', (chunk) => {
      asked = true;
      up.write(chunk);
    });
    client.on('end', () => up.end());
    // Chunks keep their order: each goes out once the one before it has and
    // its own delay has passed.
    let tail = Promise.resolve();
    up.on('data', (chunk: Buffer) => {
      const hold = asked && chunk[0] !== 0x16 ? delayMs : 0;
      asked = false;
      const due = Date.now() + hold;
      tail = tail.then(() => new Promise<void>((r) => setTimeout(r, Math.max(0, due - Date.now())))).then(() => {
        if (!client.destroyed) client.write(chunk);
      });
    });
    up.on('end', () => void tail.then(() => client.end()));
    up.on('error', () => client.destroy());
    client.on('error', () => up.destroy());
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    origin: `${t.protocol}//127.0.0.1:${port}`,
    setDelay: (ms) => {
      delayMs = ms;
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
