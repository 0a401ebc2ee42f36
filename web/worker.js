// The worker: reads a file into the module's memory, unpacks or packs it
// there, and hands the result back. Result codes are the module's
// (module.cpp); 'read' when the file could not be read.
'use strict';

// Nothing in the worker may reach the network: the module, which finds its
// code inside its own text, tries a fetch first when there is one.
self.fetch = undefined;
self.XMLHttpRequest = undefined;
self.WebSocket = undefined;

const module_ready = corvane_module();
module_ready.then(() => postMessage({ type: 'ready' }));

// Reads `file` into the module's memory, telling the page how far it got.
async function read_into(module, file, id) {
    const size = file.size;
    const at = module._corvane_allocate(size);
    if (!at) throw { code: 4 };
    try {
        const reader = file.stream().getReader();
        let done = 0, told = 0;
        for (;;) {
            const part = await reader.read();
            if (part.done) break;
            if (done + part.value.length > size) throw { code: 'read' };
            module.HEAPU8.set(part.value, at + done);
            done += part.value.length;
            if (done - told >= 1 << 20) {
                told = done;
                postMessage({ id, type: 'progress', stage: 'reading', done, total: size });
            }
        }
        if (done !== size) throw { code: 'read' };
    } catch (error) {
        module._corvane_free(at);
        throw error.code ? error : { code: 'read' };
    }
    return at;
}

async function convert(module, verb, file, id) {
    // The page's limit, checked before any memory is taken for the file.
    if (file.size > module._corvane_page_limit()) throw { code: 100 };
    const at = await read_into(module, file, id);
    postMessage({ id, type: 'progress', stage: verb });
    const code = verb === 'unpack' ? module._corvane_unpack(at, file.size)
                                   : module._corvane_pack(at, file.size);
    module._corvane_free(at);
    if (code !== 0) throw { code };
    const from = module._corvane_result_bytes(), length = module._corvane_result_length();
    const bytes = module.HEAPU8.slice(from, from + length).buffer;
    module._corvane_release_result();
    return bytes;
}

onmessage = async (event) => {
    const { id, verb, file } = event.data;
    try {
        const module = await module_ready;
        const bytes = await convert(module, verb, file, id);
        postMessage({ id, type: 'done', bytes }, [bytes]);
    } catch (error) {
        postMessage({ id, type: 'failed', code: error && error.code ? error.code : 'read' });
    }
};
