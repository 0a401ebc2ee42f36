// The page's packing and unpacking on one thread in headless Chromium,
// against the native conversions in memory (bench/bytes_speed) on one
// core, at 16 MiB: native and page runs interleaved, their ratios printed.
//   node web/test/bench.mjs BYTES_SPEED PAGE_DIR [ROUNDS]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { random_bytes, save_like } from './cases.mjs';
import { start_server } from './server.mjs';

const [bytes_speed, page_dir, rounds_arg] = process.argv.slice(2);
const rounds = Number(rounds_arg || 5);
const runs = 5;
const MiB = 1 << 20;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-web-bench-'));
const median = (times) => [...times].sort((a, b) => a - b)[times.length >> 1];

// The native conversion pinned to one core: the median of its runs.
function native(verb, input, output) {
    const line = execFileSync('taskset', ['-c', '0', bytes_speed, verb, input, output, String(runs)]);
    return median(line.toString().trim().split(' ').map(Number));
}

const server = await start_server(path.resolve(page_dir));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
try {
    const page = await browser.newPage();
    await page.goto(`${server.base}/site/index.html`);
    // A worker of the page's own script, timing the module's calls alone.
    await page.evaluate((base) => {
        const source = `importScripts(${JSON.stringify(base + '/site/corvane-worker.js')});
            onmessage = async (event) => {
                const { verb, bytes, runs } = event.data;
                const module = await module_ready;
                const at = module._corvane_allocate(bytes.byteLength);
                module.HEAPU8.set(new Uint8Array(bytes), at);
                const times = [];
                let result = null;
                for (let i = 0; i < runs; ++i) {
                    const start = performance.now();
                    const code = verb === 'pack' ? module._corvane_pack(at, bytes.byteLength)
                                                 : module._corvane_unpack(at, bytes.byteLength);
                    times.push((performance.now() - start) / 1000);
                    if (code !== 0) throw new Error('result ' + code);
                    if (i === runs - 1) {
                        const from = module._corvane_result_bytes();
                        result = module.HEAPU8.slice(from, from + module._corvane_result_length());
                    }
                    module._corvane_release_result();
                }
                module._corvane_free(at);
                postMessage({ times, result });
            };`;
        window.bench_worker = new Worker(URL.createObjectURL(new Blob([source])));
        window.bench = (verb, bytes, runs) => new Promise((resolve, reject) => {
            window.bench_worker.onmessage = (event) => resolve(event.data);
            window.bench_worker.onerror = (event) => reject(new Error(event.message));
            window.bench_worker.postMessage({ verb, bytes, runs });
        });
    }, server.base);

    async function in_page(verb, file) {
        const bytes = fs.readFileSync(file);
        const handle = await page.evaluateHandle(async ({ b64, verb, runs }) => {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer;
            return window.bench(verb, bytes, runs);
        }, { b64: bytes.toString('base64'), verb, runs });
        const times = await handle.evaluate((r) => r.times);
        const result = Buffer.from(await handle.evaluate((r) => btoa(String.fromCharCode.apply(null, Array.from(r.result.subarray(0, 4096))))), 'base64');
        const length = await handle.evaluate((r) => r.result.length);
        await handle.dispose();
        return { seconds: median(times), head: result, length };
    }

    const kinds = { 'save-like': save_like(16 * MiB, 3), random: random_bytes(16 * MiB, 4) };
    console.log(`16 MiB, one thread; native on core 0 of ${os.cpus().length}; medians of ${runs} runs a round, ${rounds} rounds interleaved`);
    console.log('data       step     native MiB/s  page MiB/s  page/native');
    for (const [kind, data] of Object.entries(kinds)) {
        const plain = path.join(work, `${kind}.bin`), packed = path.join(work, `${kind}.sav`);
        fs.writeFileSync(plain, data);
        const ratios = { pack: [], unpack: [] };
        for (let round = 0; round < rounds; ++round) {
            for (const [verb, input] of [['pack', plain], ['unpack', packed]]) {
                const n = native(verb, input, path.join(work, `${kind}.${verb}.native`));
                const p = await in_page(verb, input);
                const expected = fs.readFileSync(path.join(work, `${kind}.${verb}.native`));
                if (p.length !== expected.length || !p.head.equals(expected.subarray(0, p.head.length)))
                    throw new Error(`${kind} ${verb}: the page's bytes are not the native ones`);
                if (verb === 'pack') fs.copyFileSync(path.join(work, `${kind}.pack.native`), packed);
                const size = (verb === 'pack' ? data.length : data.length) / MiB;
                ratios[verb].push(n / p.seconds);
                console.log(`${kind.padEnd(10)} ${verb.padEnd(8)} ${(size / n).toFixed(0).padStart(12)} ${(size / p.seconds).toFixed(0).padStart(11)} ${(n / p.seconds).toFixed(2).padStart(12)}`);
            }
        }
        console.log(`${kind}: median page/native speed: pack ${median(ratios.pack).toFixed(2)}, unpack ${median(ratios.unpack).toFixed(2)}`);
    }
} finally {
    await browser.close();
    await server.close();
    fs.rmSync(work, { recursive: true, force: true });
}
