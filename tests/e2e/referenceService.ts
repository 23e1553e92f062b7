// The reference speech-and-script service (tavrel-service) as the peer:
// one account, HTTPS with the test CA's certificate, a free port.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FatalError, sleep, waitFor } from './harness';
import type { SpeechPeer } from './speechPeer';

export async function startReferenceService(opts: {
  bin: string; dir: string; certFile: string; keyFile: string; username: string; password: string;
}): Promise<SpeechPeer> {
  const users = join(opts.dir, 'users.json');
  const portFile = join(opts.dir, 'service-port');
  const tmp = join(opts.dir, 'service-tmp');
  mkdirSync(tmp, { recursive: true });
  execFileSync(opts.bin, ['add-user', '--users', users, '--username', opts.username], { input: `${opts.password}\n`, stdio: 'pipe' });
  let output = '';
  const proc: ChildProcess = spawn(opts.bin, [
    'serve', '--users', users, '--listen', '127.0.0.1', '--port', '0', '--port-file', portFile,
    '--cert', opts.certFile, '--key', opts.keyFile, '--tmp', tmp, '--rate-burst', '200', '--rate-per-sec', '50',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout?.on('data', (d) => (output += d.toString()));
  proc.stderr?.on('data', (d) => (output += d.toString()));
  const port = await waitFor('the reference service port', () => {
    if (proc.exitCode !== null) throw new FatalError(`tavrel-service exited with ${proc.exitCode}:\n${output}`);
    return existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : '';
  }, 30000);
  return {
    origin: `https://127.0.0.1:${port}`,
    requests: [],
    close: async () => {
      if (proc.exitCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      if (!(await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]))) {
        proc.kill('SIGKILL');
        await exited;
      }
    },
  };
}
