// The browser's page in headless Chromium (Debian's): dropped and picked
// files, downloads, both directions with the native program's bytes, the
// failures in words, the single file opened from the disk without a
// network, and no request after the page has loaded.
//   node --test web/test/   (./dev web-test: CORVANE_PAGE, CORVANE_PROGRAM, CORVANE_LIBRARY_PACK)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

import { library_stream, native_pack, native_unpack, packed_of, random_bytes, save_like } from './cases.mjs';
import { start_server } from './server.mjs';

const page_dir = path.resolve(process.env.CORVANE_PAGE || 'build-web/page');
const program = path.resolve(process.env.CORVANE_PROGRAM || 'build/corvane');
const library_pack = path.resolve(process.env.CORVANE_LIBRARY_PACK || 'build/tests/library_pack');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-web-'));
const MiB = 1 << 20;

// The page's words for each cause (page.js).
const words = {
    short: 'shorter than the packed header',
    damaged: "the save's stream is damaged",
    ends_early: 'the stream ends early',
    extra: 'extra bytes after the stream',
    page_limit: 'larger than this page handles (768 MiB)',
};

let browser, server;

before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
    server = await start_server(page_dir);
});

after(async () => {
    await browser?.close();
    await server?.close();
    fs.rmSync(work, { recursive: true, force: true });
});

// A context that keeps every request its pages make, each marked with
// whether a page was loading then (open_page) or not: any of the latter
// came after a page had loaded.
async function watched_context(options = {}) {
    const context = await browser.newContext({ acceptDownloads: true, ...options });
    const watched = { context, requests: [], loading: false };
    context.on('request', (request) =>
        watched.requests.push({ url: request.url(), after_load: !watched.loading }));
    return watched;
}

// A page of its own for each few downloads: Chromium drops every eleventh
// download of a page in a row (seen with playwright-core 1.57 and Debian's
// chromium 156), so no test takes more than a few from one page.
async function open_page(watched, url) {
    watched.loading = true;
    const page = await watched.context.newPage();
    await page.goto(url);
    await page.waitForSelector('html[data-ready="yes"]');
    watched.loading = false;
    return page;
}

const network = (request) => /^(https?|wss?|ftp):/i.test(request.url);

const ended = (page) => page.evaluate(() => Number(document.documentElement.dataset.ended || 0));

// What the job started by `start` ended with: the download's name and
// bytes, or the failure's words.
async function outcome(page, start) {
    const before_count = await ended(page);
    await start();
    await page.waitForFunction((n) => Number(document.documentElement.dataset.ended || 0) > n,
        before_count, { timeout: 120000 });
    if (await page.isVisible('#failure')) return { failure: await page.textContent('#failure') };
    assert.ok(await page.isVisible('#download'), `neither a failure nor a download: ${await page.textContent('#status')}`);
    // The page puts the focus on its download link: Enter takes it, as a
    // keyboard user would.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'download');
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

function file_at(name, bytes) {
    const folder = fs.mkdtempSync(path.join(work, 'in-'));
    const file = path.join(folder, name);
    fs.writeFileSync(file, bytes);
    return file;
}

const pick_unpack = (page, file) => outcome(page, () => page.setInputFiles('#unpack-pick', file));

// Picks the data, types the save's name and presses Enter in the name's field.
const pick_pack = (page, file, name) => outcome(page, async () => {
    await page.setInputFiles('#pack-pick', file);
    await page.fill('#save-name', name);
    await page.press('#save-name', 'Enter');
});

async function drop(page, files) {
    return outcome(page, async () => {
        const list = files.map((f) => ({ name: f.name, base64: f.bytes.toString('base64') }));
        const transfer = await page.evaluateHandle((list) => {
            const transfer = new DataTransfer();
            for (const f of list) {
                const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
                transfer.items.add(new File([bytes], f.name));
            }
            return transfer;
        }, list);
        await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
    });
}

// Saves that the native program unpacks, or fails on, and why.
function unpack_cases() {
    const save = save_like(3 * MiB + 12345, 7);
    const packed = native_pack(program, path.join(work, 'native'), save);
    const stream = packed.subarray(12);
    const flipped = Buffer.from(packed);
    for (let i = 1000; i < flipped.length; i += 997) flipped[i] ^= 0x5a;
    const stored = random_bytes(5000, 3);
    const lzo999 = (data) => packed_of(data, library_stream(library_pack, work, data, '999'));
    const claims = (packed, size) => {
        const copy = Buffer.from(packed);
        copy.writeUInt32LE(size, 8);
        return copy;
    };
    return [
        { what: 'a few MiB of save-like data', packed },
        { what: 'a stored payload', packed: packed_of(stored, stored) },
        { what: 'empty data', packed: native_pack(program, path.join(work, 'native'), Buffer.alloc(0)) },
        { what: 'a stored empty payload', packed: packed_of(Buffer.alloc(0), Buffer.alloc(0)) },
        { what: '1 byte', packed: native_pack(program, path.join(work, 'native'), Buffer.from([0x2a])) },
        { what: "LZO1X-999's stream of save-like data", packed: lzo999(save_like(MiB + 77, 11)) },
        { what: "LZO1X-999's stream of random bytes", packed: lzo999(random_bytes(100000, 5)) },
        { what: "LZO1X-999's stream of zeros", packed: lzo999(Buffer.alloc(2 * MiB)) },
        { what: 'a header claiming more than the stream holds', packed: claims(packed, save.length + 100) },
        { what: 'a stream cut short', packed: packed.subarray(0, 12 + (stream.length >> 1)), cause: 'ends_early' },
        { what: 'a stream with changed bytes', packed: flipped, cause: 'damaged' },
        { what: 'bytes after the end of the stream', packed: Buffer.concat([packed, Buffer.from([1, 2, 3])]), cause: 'extra' },
        { what: 'a header claiming less than the stream holds', packed: claims(packed, save.length - 1), cause: 'damaged' },
        { what: 'a file shorter than the header', packed: Buffer.from([0xff, 0xff, 0xff, 0xff, 1]), cause: 'short' },
        { what: 'an empty file', packed: Buffer.alloc(0), cause: 'short' },
    ];
}

// Data that the native program packs.
function pack_cases() {
    return [
        { what: 'empty data', data: Buffer.alloc(0) },
        { what: '1 byte', data: Buffer.from([0x2a]) },
        { what: '11 bytes, without all of the inner word', data: Buffer.from('abcdefghijk') },
        { what: 'data whose stream is as long as itself', data: Buffer.from('abcdefghijklmnopqrstuvwxyzabcdefghizzzzzzzzzzzz') },
        { what: 'random bytes', data: random_bytes(300000, 9) },
        { what: 'zeros', data: Buffer.alloc(MiB) },
        { what: 'a few MiB of save-like data', data: save_like(5 * MiB + 3, 13) },
    ];
}

describe('the page served from 127.0.0.1', () => {
    let watched, server_start, pages = 0;
    const fresh = async () => {
        ++pages;
        return open_page(watched, `${server.base}/corvane.html`);
    };

    before(async () => {
        watched = await watched_context();
        server_start = server.requests.length;
    });

    after(() => watched.context.close());

    test('unpacks what the native program unpacks, and fails where it fails, saying why', async () => {
        for (const c of unpack_cases()) {
            const native = native_unpack(program, path.join(work, 'native'), c.packed);
            const page = await fresh();
            const got = await pick_unpack(page, file_at('slot1.sav', c.packed));
            await page.close();
            if (c.cause) {
                assert.equal(native.ok, false, `${c.what}: the native program unpacks it`);
                // The same cause as the command line's line after "can't unpack".
                const native_cause = native.error.split('\n')[2];
                assert.equal(got.failure, `can't unpack slot1.sav: ${native_cause}`, c.what);
                assert.ok(got.failure.includes(words[c.cause]), `${c.what}: ${got.failure}`);
            } else {
                assert.equal(native.ok, true, `${c.what}: ${native.error}`);
                assert.equal(got.failure, undefined, c.what);
                assert.equal(got.name, 'slot1.sav.bin', c.what);
                assert.ok(got.bytes.equals(native.bytes), `${c.what}: not the native program's bytes`);
            }
        }
    });

    test("packs the native program's bytes under the name typed for the save", async () => {
        const page = await fresh();
        for (const c of pack_cases()) {
            const got = await pick_pack(page, file_at('output.bin', c.data), 'slot 2 (copy).sav');
            assert.equal(got.name, 'slot 2 (copy).sav', c.what);
            const native = native_pack(program, path.join(work, 'native'), c.data);
            assert.ok(got.bytes.equals(native), `${c.what}: not the native program's bytes`);
        }
    });

    test("a dropped save is unpacked, and its data dropped back is packed under the save's name", async () => {
        const page = await fresh();
        const data = save_like(200000, 21);
        const packed = native_pack(program, path.join(work, 'native'), data);
        const unpacked = await drop(page, [{ name: 'slot1.sav', bytes: packed }]);
        assert.equal(unpacked.name, 'slot1.sav.bin');
        assert.ok(unpacked.bytes.equals(data));

        const alone = await drop(page, [{ name: 'slot1.sav.bin', bytes: data }]);
        assert.equal(alone.name, 'slot1.sav');
        assert.ok(alone.bytes.equals(packed));

        const edited = Buffer.from(data);
        edited.write('gold_1=99999;', 5000, 'latin1');
        const with_save = await drop(page, [{ name: 'edited.bin', bytes: edited }, { name: 'slot3.sav', bytes: packed }]);
        assert.equal(with_save.name, 'slot3.sav');
        assert.ok(with_save.bytes.equals(native_pack(program, path.join(work, 'native'), edited)));

        const both_data = await drop(page, [{ name: 'slot4.sav', bytes: packed }, { name: 'slot4.sav.bin', bytes: data }]);
        assert.equal(both_data.name, 'slot4.sav');
        assert.ok(both_data.bytes.equals(packed));
    });

    test('picked data is packed under the name of the save picked with it', async () => {
        const page = await fresh();
        const data = save_like(70000, 5);
        await page.setInputFiles('#pack-pick', file_at('output.bin', data));
        await page.setInputFiles('#save-pick', file_at('slot5.sav', Buffer.from('old save')));
        assert.equal(await page.inputValue('#save-name'), 'slot5.sav');
        const got = await outcome(page, () => page.click('#pack-button'));
        assert.equal(got.name, 'slot5.sav');
        assert.ok(got.bytes.equals(native_pack(program, path.join(work, 'native'), data)));
    });

    test('a large save shows its progress and converts both ways with the native bytes (256 MiB)', async () => {
        const block = save_like(16 * MiB, 31);
        const data = Buffer.concat(Array.from({ length: 16 }, (_, i) => {
            const copy = Buffer.from(block);
            copy.writeUInt32LE(i, 100);
            return copy;
        }));
        const data_file = file_at('big.sav.bin', data);
        const page = await fresh();
        await page.evaluate(() => {
            window.seen = [];
            const progress = document.getElementById('progress');
            const status = document.getElementById('status');
            new MutationObserver(() => {
                window.seen.push({ shown: !progress.hidden, status: status.textContent });
            }).observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
        });
        const packed = await pick_pack(page, data_file, 'big.sav');
        const seen = await page.evaluate(() => window.seen);
        assert.ok(seen.some((s) => s.shown && /^Reading big\.sav\.bin: \d+%$/.test(s.status)), 'no reading progress');
        assert.ok(seen.some((s) => s.shown && s.status === 'Packing big.sav.bin...'), 'no packing stage');
        assert.ok(packed.bytes.equals(native_pack(program, path.join(work, 'native'), data)), 'not the native bytes');

        const unpacked = await pick_unpack(page, file_at('big.sav', packed.bytes));
        assert.equal(unpacked.name, 'big.sav.bin');
        assert.ok(unpacked.bytes.equals(data), 'not the data back');
    });

    test('refuses what is larger than the page handles, with its limit, and goes on working', async () => {
        const huge = path.join(fs.mkdtempSync(path.join(work, 'in-')), 'huge.sav.bin');
        fs.writeFileSync(huge, '');
        fs.truncateSync(huge, 768 * MiB + 1); // sparse: no disk taken
        const page = await fresh();
        const refused = await pick_pack(page, huge, 'huge.sav');
        assert.equal(refused.failure, `can't pack huge.sav.bin: it is larger than this page handles (768 MiB); use the command-line program`);

        // 5 MiB of stream may hold up to 1.25 GiB: a header claiming 1 GiB is beyond the page.
        const claims = packed_of(Buffer.alloc(12), random_bytes(5 * MiB, 2));
        claims.writeUInt32LE(1 << 30, 8);
        const beyond = await pick_unpack(page, file_at('claims.sav', claims));
        assert.equal(beyond.failure, `can't unpack claims.sav: it is ${words.page_limit}; use the command-line program`);

        const after_it = await pick_unpack(page, file_at('small.sav', native_pack(program, path.join(work, 'native'), Buffer.from('x'))));
        assert.ok(after_it.bytes.equals(Buffer.from('x')));
    });

    test('nothing was asked of the network after each page loaded', () => {
        assert.deepEqual(watched.requests.filter((r) => r.after_load && network(r)), []);
        const loads = watched.requests.filter((r) => !r.after_load && network(r)).map((r) => r.url);
        assert.deepEqual(loads, Array(pages).fill(`${server.base}/corvane.html`));
        assert.deepEqual(server.requests.slice(server_start), Array(pages).fill('/corvane.html'));
    });
});

describe('the page as one file opened from the disk, without a network', () => {
    test('converts both ways and asks for nothing but its own file', async () => {
        const watched = await watched_context({ offline: true });
        const { context, requests } = watched;
        try {
            const url = pathToFileURL(path.join(page_dir, 'corvane.html')).href;
            const page = await open_page(watched, url);
            const data = save_like(2 * MiB, 41);
            const packed = await pick_pack(page, file_at('slot1.sav.bin', data), 'slot1.sav');
            assert.ok(packed.bytes.equals(native_pack(program, path.join(work, 'native'), data)));
            const unpacked = await drop(page, [{ name: 'slot1.sav', bytes: packed.bytes }]);
            assert.equal(unpacked.name, 'slot1.sav.bin');
            assert.ok(unpacked.bytes.equals(data));
            const damaged = await pick_unpack(page, file_at('slot1.sav', packed.bytes.subarray(0, 5000)));
            assert.equal(damaged.failure, `can't unpack slot1.sav: ${words.ends_early}`);
            assert.deepEqual(requests.filter((r) => !/^(blob|data):/.test(r.url)),
                [{ url, after_load: false }]);
        } finally {
            await context.close();
        }
    });
});

describe('the page as a folder on a web server', () => {
    test('loads its parts once and then asks for nothing', async () => {
        const watched = await watched_context();
        const { context, requests } = watched;
        try {
            const start = server.requests.length;
            const page = await open_page(watched, `${server.base}/site/index.html`);
            const data = random_bytes(100000, 8);
            const packed = await pick_pack(page, file_at('slot1.sav.bin', data), 'slot1.sav');
            assert.ok(packed.bytes.equals(native_pack(program, path.join(work, 'native'), data)));
            const unpacked = await pick_unpack(page, file_at('slot1.sav', packed.bytes));
            assert.ok(unpacked.bytes.equals(data));
            assert.deepEqual(server.requests.slice(start).sort(),
                ['/site/corvane-worker.js', '/site/corvane.css', '/site/corvane.js', '/site/index.html']);
            assert.deepEqual(requests.filter((r) => r.after_load && network(r)), []);
            assert.deepEqual(requests.filter(network).map((r) => new URL(r.url).pathname).sort(),
                ['/site/corvane-worker.js', '/site/corvane.css', '/site/corvane.js', '/site/index.html']);
        } finally {
            await context.close();
        }
    });
});
