// The data of the page's tests and benchmark, and what the native
// program and the LZO library make of it.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// A deterministic generator (xorshift32), so that every run sees the same bytes.
function generator(seed) {
    let state = seed | 1;
    return () => {
        state ^= state << 13;
        state >>>= 0;
        state ^= state >>> 17;
        state ^= state << 5;
        return (state >>>= 0);
    };
}

// Records like a save's: names and numbers, repeated with changes.
export function save_like(size, seed) {
    const next = generator(seed);
    const names = ['player', 'gold', 'level', 'quest', 'item', 'flag'];
    const out = Buffer.alloc(size);
    let at = 0;
    while (at < size) {
        const r = next();
        const record = `${names[r % 6]}_${r % 97}=${next() % 100000};`;
        at += out.write(record, at, 'latin1');
    }
    return out;
}

export function random_bytes(size, seed) {
    const next = generator(seed);
    const out = Buffer.alloc(size);
    for (let i = 0; i < size; ++i) out[i] = next() >>> 24;
    return out;
}

// A packed save of `stream` for `data`: the header as the program writes it.
export function packed_of(data, stream) {
    const header = Buffer.alloc(12);
    header.writeUInt32LE(0xffffffff, 0);
    if (data.length > 8) data.copy(header, 4, 8, Math.min(12, data.length));
    header.writeUInt32LE(data.length, 8);
    return Buffer.concat([header, stream]);
}

// The native program run in `folder`: { ok, bytes } of its output.
export function native_unpack(program, folder, packed) {
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'in.sav'), packed);
    const run = spawnSync(program, ['-decompile', 'in.sav'], { cwd: folder });
    if (run.status !== 0) return { ok: false, error: run.stderr.toString() };
    return { ok: true, bytes: fs.readFileSync(path.join(folder, 'output.bin')) };
}

export function native_pack(program, folder, data) {
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'in.bin'), data);
    execFileSync(program, ['-compile', 'in.bin', '-out', 'out.sav'], { cwd: folder, stdio: 'pipe' });
    return fs.readFileSync(path.join(folder, 'out.sav'));
}

export function library_stream(library_pack, folder, data, method) {
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'library.in'), data);
    execFileSync(library_pack, ['library.in', 'library.lzo', method], { cwd: folder, stdio: 'pipe' });
    return fs.readFileSync(path.join(folder, 'library.lzo'));
}
