// The page: takes files from a drop or a pick, hands each job to the
// worker, and offers its result as a download. No byte leaves the device.
(function () {
    'use strict';

    // The words for each result code of the module (module.cpp) and of the worker.
    const causes = {
        // As the command line says them (its line after "can't unpack").
        1: 'shorter than the packed header',
        2: 'the save\'s stream is damaged',
        3: 'the packed save would be 4 GiB or more, more than the format holds',
        4: 'the browser gave this page too little memory for it',
        5: 'the page made too small a buffer for it (a fault of the page)',
        6: 'the stream ends early',
        7: 'extra bytes after the stream',
        100: 'it is larger than this page handles (768 MiB); use the command-line program',
        read: 'the browser could not read it (was it changed or removed?)',
        worker: 'the page\'s worker stopped',
    };
    // Jobs on files from this size on show their progress.
    const progress_from = 1 << 20;

    const $ = (id) => document.getElementById(id);
    const drop = $('drop'), status = $('status'), progress = $('progress'), failure = $('failure');
    const download = $('download'), save_name = $('save-name'), pack_button = $('pack-button');
    const controls = [$('unpack-pick'), $('pack-pick'), $('save-pick'), save_name, pack_button];

    let worker = null;
    let busy = false;
    let download_url = null;

    function start_worker() {
        const inline = document.getElementById('corvane-worker');
        if (inline) {
            // A page opened from the disk may not load a worker by name:
            // the worker comes from the page's own text.
            const blob = new Blob([inline.textContent], { type: 'text/javascript' });
            const url = URL.createObjectURL(blob);
            worker = new Worker(url);
            URL.revokeObjectURL(url);
        } else {
            worker = new Worker('corvane-worker.js');
        }
        worker.onmessage = on_message;
        worker.onerror = (event) => {
            event.preventDefault();
            const job = current;
            worker.terminate();
            worker = null;
            if (job) fail(job, causes.worker + (event.message ? ': ' + event.message : ''));
        };
    }

    let current = null;

    function show_status(text) { status.textContent = text; }

    function set_busy(value) {
        busy = value;
        for (const control of controls) control.disabled = value;
    }

    // Counts the jobs ended, for whoever waits on the page (its tests).
    function ended() {
        const root = document.documentElement;
        root.dataset.ended = String(Number(root.dataset.ended || 0) + 1);
    }

    function fail(job, cause) {
        current = null;
        set_busy(false);
        progress.hidden = true;
        show_status('Nothing converted.');
        failure.textContent = 'can\'t ' + job.verb + ' ' + job.file.name + ': ' + cause;
        failure.hidden = false;
        ended();
    }

    function offer(job, bytes) {
        current = null;
        set_busy(false);
        progress.hidden = true;
        if (download_url) URL.revokeObjectURL(download_url);
        download_url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
        download.href = download_url;
        download.download = job.output;
        download.textContent = 'Download ' + job.output;
        download.hidden = false;
        show_status((job.verb === 'unpack' ? 'Unpacked ' : 'Packed ') + job.file.name + ' into ' +
            job.output + ' (' + bytes.byteLength.toLocaleString('en') + ' bytes).');
        download.focus();
        ended();
    }

    function on_message(event) {
        const message = event.data;
        // The module is loaded: the page needs nothing more from anywhere.
        if (message.type === 'ready') {
            document.documentElement.dataset.ready = 'yes';
            return;
        }
        const job = current;
        if (!job || message.id !== job.id) return;
        if (message.type === 'progress') {
            if (job.file.size < progress_from) return;
            progress.hidden = false;
            if (message.stage === 'reading') {
                progress.max = message.total || 1;
                progress.value = message.done;
                show_status('Reading ' + job.file.name + ': ' +
                    Math.floor(100 * message.done / (message.total || 1)) + '%');
            } else {
                progress.removeAttribute('value');
                show_status((job.verb === 'unpack' ? 'Unpacking ' : 'Packing ') + job.file.name + '...');
            }
        } else if (message.type === 'done') {
            offer(job, message.bytes);
        } else {
            fail(job, causes[message.code] || ('result ' + message.code));
        }
    }

    let next_id = 1;

    function run(verb, file, output) {
        if (busy) {
            show_status('Still working on ' + current.file.name + '; wait for it to finish.');
            return;
        }
        if (!worker) start_worker();
        current = { id: next_id++, verb, file, output };
        set_busy(true);
        failure.hidden = true;
        download.hidden = true;
        show_status((verb === 'unpack' ? 'Unpacking ' : 'Packing ') + file.name + '...');
        worker.postMessage({ id: current.id, verb, file });
    }

    const is_data = (file) => /\.bin$/i.test(file.name);
    const save_name_of = (data) => data.name.replace(/\.bin$/i, '');

    function unpack(file) { run('unpack', file, file.name + '.bin'); }

    function pack(data, name) {
        if (!name) {
            pending_data = data;
            save_name.focus();
            show_status('Give the name of the save to pack ' + data.name + ' into, then press Pack.');
            return;
        }
        run('pack', data, name);
    }

    // A data file dropped without a name to pack it under.
    let pending_data = null;

    function take_drop(files) {
        failure.hidden = true;
        if (files.length === 1) {
            const file = files[0];
            if (!is_data(file)) return unpack(file);
            save_name.value = save_name_of(file);
            return pack(file, save_name.value);
        }
        if (files.length === 2) {
            const data = files.filter(is_data);
            let pair = null;
            if (data.length === 1) pair = [data[0], files.find((f) => f !== data[0])];
            else if (data.length === 2) {
                // Both end in .bin: the save is the one the other is named after.
                if (save_name_of(files[0]) === files[1].name) pair = [files[0], files[1]];
                else if (save_name_of(files[1]) === files[0].name) pair = [files[1], files[0]];
            }
            if (pair) {
                save_name.value = pair[1].name;
                return pack(pair[0], pair[1].name);
            }
        }
        failure.textContent = 'Drop one packed save to unpack, or one data file (.bin) with or ' +
            'without the save it belongs to.';
        failure.hidden = false;
    }

    drop.addEventListener('dragover', (event) => {
        event.preventDefault();
        event.dataTransfer.dropEffect = 'copy';
        drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        take_drop(Array.from(event.dataTransfer.files));
    });
    // A file dropped beside the zone would make the browser open it.
    window.addEventListener('dragover', (event) => event.preventDefault());
    window.addEventListener('drop', (event) => event.preventDefault());

    $('unpack-pick').addEventListener('change', (event) => {
        const file = event.target.files[0];
        event.target.value = '';
        if (file) unpack(file);
    });
    $('pack-pick').addEventListener('change', (event) => {
        pending_data = event.target.files[0] || null;
        if (pending_data && is_data(pending_data) && !save_name.value)
            save_name.value = save_name_of(pending_data);
    });
    $('save-pick').addEventListener('change', (event) => {
        const save = event.target.files[0];
        if (save) save_name.value = save.name;
    });
    pack_button.addEventListener('click', () => {
        failure.hidden = true;
        if (!pending_data) {
            failure.textContent = 'Pick the data file to pack first.';
            failure.hidden = false;
            return;
        }
        const name = save_name.value.trim();
        if (!name) {
            failure.textContent = 'Give the name of the packed save first.';
            failure.hidden = false;
            save_name.focus();
            return;
        }
        pack(pending_data, name);
    });
    save_name.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') pack_button.click();
    });

    // Started at once, so that the module is ready before the first file.
    start_worker();
})();
