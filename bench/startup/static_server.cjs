// The reference of the start-up benchmark: the built page (frontend/dist)
// from a plain static server, files as they are (no compression), every
// in-page route answered with index.html and the bridge's paths with 404.
// Writes "http://127.0.0.1:PORT/\n" to URL_FILE once it listens, as the
// program writes its entry URL. Usage: node static_server.cjs DIST URL_FILE
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const [dist, urlFile] = process.argv.slice(2);
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf', '.map': 'application/json',
};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/api/') || url.pathname.startsWith('/media/')) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  let file = path.join(dist, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream', 'Content-Length': body.length });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => {
  const tmp = `${urlFile}.tmp`;
  fs.writeFileSync(tmp, `http://127.0.0.1:${server.address().port}/\n`);
  fs.renameSync(tmp, urlFile);
});
process.on('SIGTERM', () => process.exit(0));
