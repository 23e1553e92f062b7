// Writes NAME.gz (gzip, level 9) and NAME.br (Brotli, quality 11) beside
// every compressible text file under a folder (default: dist), so the
// executable embeds them with the plain file and the bridge never
// compresses a page asset per request.
//
//   node scripts/precompress.mjs [FOLDER]
//
// A compressed form is kept only when it saves at least 5 % of the plain
// size; an older form that no longer qualifies is removed, so running the
// script again over the same folder gives the same files. The output is
// byte-for-byte reproducible: the gzip header carries no name and mtime 0,
// and neither encoder takes anything from the clock or the machine.
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, extname, resolve } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const COMPRESSIBLE = new Set([
  '.html', '.htm', '.js', '.mjs', '.cjs', '.css', '.json', '.map', '.svg', '.txt', '.xml',
  '.webmanifest', '.wasm',
]);
// A compressed form must be at most this share of the plain size.
const MAX_RATIO = 0.95;

function files(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...files(path));
    else if (entry.isFile()) out.push(path);
  }
  return out.sort();
}

function encoders(plain) {
  return [
    ['.gz', () => gzipSync(plain, { level: 9 })],
    [
      '.br',
      () =>
        brotliCompressSync(plain, {
          params: {
            [constants.BROTLI_PARAM_QUALITY]: 11,
            [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
            [constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
          },
        }),
    ],
  ];
}

function precompress(root) {
  const written = [];
  for (const path of files(root)) {
    if (path.endsWith('.gz') || path.endsWith('.br')) continue;
    if (!COMPRESSIBLE.has(extname(path).toLowerCase())) continue;
    const plain = readFileSync(path);
    for (const [suffix, encode] of encoders(plain)) {
      const target = path + suffix;
      const packed = encode();
      if (packed.length <= plain.length * MAX_RATIO) {
        writeFileSync(target, packed);
        written.push({ path: target, plain: plain.length, packed: packed.length });
      } else {
        rmSync(target, { force: true });
      }
    }
  }
  return written;
}

const root = resolve(process.argv[2] ?? 'dist');
for (const w of precompress(root)) {
  console.log(`precompress: ${w.path.slice(root.length + 1)} ${w.plain} -> ${w.packed} bytes`);
}
