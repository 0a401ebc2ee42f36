// A static server on 127.0.0.1 for the page's tests: serves one folder,
// and keeps the path of every request it is asked, so that a test can say
// that none came after the page loaded.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

export function start_server(root) {
    const requests = [];
    const server = http.createServer((request, response) => {
        requests.push(request.url);
        const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        const file = path.join(root, path.normalize(name).replace(/^(\.\.[/\\])+/, ''));
        if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, {
            'content-type': types[path.extname(file)] || 'application/octet-stream',
            'cache-control': 'no-store',
        });
        fs.createReadStream(file).pipe(response);
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => {
            const base = `http://127.0.0.1:${server.address().port}`;
            resolve({ base, requests, close: () => new Promise((done) => server.close(done)) });
        });
    });
}
