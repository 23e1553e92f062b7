// A local HTTPS peer that plays the speech-and-script service: one user,
// bearer tokens, a transcript with one cue every two seconds of the WAV it
// receives, and a cleanup that keeps every cue's identity and timing.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';

export interface SpeechPeer {
  origin: string;
  requests: string[];
  close: () => Promise<void>;
}

interface Segment { id?: string; startMs: number; endMs: number; text: string }

// Duration in ms of a PCM WAV file.
export function wavDurationMs(wav: Buffer): number {
  if (wav.length < 12 || wav.toString('ascii', 0, 4) !== 'RIFF' || wav.toString('ascii', 8, 12) !== 'WAVE') return 0;
  let off = 12;
  let byteRate = 0;
  while (off + 8 <= wav.length) {
    const id = wav.toString('ascii', off, off + 4);
    const size = wav.readUInt32LE(off + 4);
    if (id === 'fmt ') byteRate = wav.readUInt32LE(off + 16);
    if (id === 'data') return byteRate > 0 ? Math.floor((Math.min(size, wav.length - off - 8) * 1000) / byteRate) : 0;
    off += 8 + size + (size % 2);
  }
  return 0;
}

export async function startSpeechPeer(opts: { certFile: string; keyFile: string; username: string; password: string }): Promise<SpeechPeer> {
  const tokens = new Set<string>();
  const requests: string[] = [];
  const send = (res: import('node:http').ServerResponse, status: number, body: unknown) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const fail = (res: import('node:http').ServerResponse, status: number, code: string, message: string) =>
    send(res, status, { error: { code, message }, requestId: randomBytes(6).toString('hex') });

  const server: Server = createServer({ cert: readFileSync(opts.certFile), key: readFileSync(opts.keyFile) }, (req, res) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on('data', (c: Buffer) => {
      size += c.length;
      if (size > 64 * 1024 * 1024) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      const path = req.url ?? '';
      requests.push(path);
      let body: Record<string, unknown> = {};
      try {
        body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
      } catch {
        return fail(res, 400, 'invalid_request', 'Invalid request');
      }
      if (req.method !== 'POST') return fail(res, 404, 'not_found', 'Unknown API route');
      if (path === '/v1/auth/login') {
        if (body.username !== opts.username || body.password !== opts.password) {
          return fail(res, 401, 'invalid_credentials', 'Invalid username or password');
        }
        const token = randomBytes(24).toString('hex');
        tokens.add(token);
        return send(res, 200, { token, username: opts.username, expiresAt: new Date(Date.now() + 3600_000).toISOString() });
      }
      const auth = req.headers.authorization ?? '';
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      if (!tokens.has(token)) return fail(res, 401, 'unauthorized', 'Login required');
      if (path === '/v1/auth/logout') {
        tokens.delete(token);
        return send(res, 200, {});
      }
      if (path === '/v1/stt/transcribe') {
        const wav = Buffer.from(String(body.audioBase64 ?? ''), 'base64');
        const duration = wavDurationMs(wav);
        if (duration <= 0) return fail(res, 400, 'invalid_request', 'Invalid request');
        const segments: Segment[] = [];
        for (let start = 0, n = 1; start + 500 < duration; start += 2000, n++) {
          segments.push({ startMs: start, endMs: Math.min(start + 1800, duration), text: `this is sentence number ${n}` });
        }
        return send(res, 200, { segments, language: 'en', cleaned: false });
      }
      if (path === '/v1/llm/fix-script') {
        const script = (body.script ?? {}) as { segments?: Segment[]; language?: string };
        const segments = (script.segments ?? []).map((s) => ({ ...s, text: `${s.text.charAt(0).toUpperCase()}${s.text.slice(1)}.` }));
        return send(res, 200, { segments, language: script.language ?? 'en', cleaned: true });
      }
      return fail(res, 404, 'not_found', 'Unknown API route');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `https://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
