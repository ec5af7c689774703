// Reads the recording through the library in WebAssembly: the library asks for bytes, this
// Worker slices them from the chosen file. Tables too large for a Blob are streamed to the
// origin's private file system.
'use strict';
importScripts('gronfel_page.js');

const blob_limit = 32 * 1024 * 1024;
const file_reader = new FileReaderSync();
let file = null;
let take_rows = null;
let finish_rows = null;
let on_progress = null;

const module_ready = gronfel_page({
  read_file(offset, size) {
    try {
      const bytes = file_reader.readAsArrayBuffer(file.slice(offset, offset + size));
      return bytes.byteLength === size ? new Uint8Array(bytes) : null;
    } catch (error) {
      return null;
    }
  },
  take_rows(bytes) {
    try {
      take_rows(bytes);
      return true;
    } catch (error) {
      return false;
    }
  },
  progress(done, total) { if (on_progress) on_progress(done, total); },
});

function text_of(module, pointer) { return module.UTF8ToString(pointer); }

function every(milliseconds, action) {
  let last = 0;
  return (...values) => {
    const now = performance.now();
    if (now - last < milliseconds) return;
    last = now;
    action(...values);
  };
}

function open_file(module, chosen) {
  file = chosen;
  const name = module.allocateUTF8(chosen.name);
  const failed = module._page_open(name, chosen.size);
  module._free(name);
  if (failed) {
    postMessage({type: 'failed', line: text_of(module, module._page_error())});
    return;
  }
  postMessage({type: 'opened', summary: JSON.parse(text_of(module, module._page_summary()))});
  read_columns(module);
}

function columns_copy(module) {
  const count = module._page_column_count();
  const start = module._page_columns() / 8;
  return module.HEAPF64.slice(start, start + 2 * count);
}

// At most `most` columns, each the minimum and maximum of neighbouring ones: a coarse plot
// while the samples are read, small enough to send often.
function coarse_copy(module, most) {
  const count = module._page_column_count();
  const start = module._page_columns() / 8;
  const heap = module.HEAPF64;
  let group = 1;
  while (count / group > most) group *= 2;
  const columns = new Float64Array(2 * Math.ceil(count / group));
  for (let c = 0; c < columns.length / 2; ++c) {
    let low = Infinity;
    let high = -Infinity;
    for (let k = c * group; k < Math.min(count, (c + 1) * group); ++k) {
      low = Math.min(low, heap[start + 2 * k]);
      high = Math.max(high, heap[start + 2 * k + 1]);
    }
    columns[2 * c] = low;
    columns[2 * c + 1] = high;
  }
  return {columns, group};
}

function read_columns(module) {
  const per_column = module._page_samples_per_column();
  const send_coarse = every(250, done => {
    const {columns, group} = coarse_copy(module, 4096);
    postMessage({type: 'columns', columns, per_column: per_column * group, done});
  });
  on_progress = (done, total) => {
    postMessage({type: 'progress', work: 'Reading the samples', done, total});
    send_coarse(done);
  };
  const failed = module._page_read_columns();
  on_progress = null;
  if (failed) {
    postMessage({type: 'failed', line: text_of(module, module._page_error())});
    return;
  }
  postMessage({type: 'columns', columns: columns_copy(module),
               per_column: module._page_samples_per_column(), complete: true,
               heap_bytes: module.HEAPU8.length});
}

function values(module, request) {
  const pointer = module._page_values(request.first, request.count);
  if (!pointer) {
    postMessage({type: 'failed', line: text_of(module, module._page_error())});
    return;
  }
  const start = pointer / 8;
  postMessage({type: 'values', id: request.id, first: request.first,
               values: module.HEAPF64.slice(start, start + request.count)});
}

function rows(module, request) {
  if (module._page_rows(request.first, request.count)) {
    postMessage({type: 'rows_failed', line: text_of(module, module._page_error())});
    return;
  }
  postMessage({type: 'rows', first: request.first, text: text_of(module, module._page_text())});
}

async function private_file(name) {
  const root = await navigator.storage.getDirectory();
  const handle = await root.getFileHandle(name, {create: true});
  return handle.createSyncAccessHandle();
}

async function save(module, request) {
  const started = performance.now();
  on_progress = every(100, (done, total) => {
    postMessage({type: 'progress', work: 'Saving the table', done, total});
  });
  let written = 0;
  let access = null;
  let parts = null;
  let stored = null;
  if (request.estimate <= blob_limit) {
    parts = [];
    take_rows = bytes => { parts.push(bytes.slice()); written += bytes.length; };
  } else {
    stored = 'gronfel-table-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.txt';
    access = await private_file(stored);
    access.truncate(0);
    // Rows gathered into writes of 8 MiB: each write to the private file system costs a call.
    const staging = new Uint8Array(8 * 1024 * 1024);
    let staged = 0;
    const write_staged = () => {
      const count = access.write(staging.subarray(0, staged), {at: written});
      if (count !== staged) throw new Error('short write');
      written += count;
      staged = 0;
    };
    take_rows = bytes => {
      if (staged + bytes.length > staging.length) write_staged();
      staging.set(bytes, staged);
      staged += bytes.length;
    };
    finish_rows = () => { if (staged > 0) write_staged(); };
  }
  let failed = 1;
  let problem = '';
  try {
    failed = module._page_save();
    if (failed) problem = text_of(module, module._page_error());
    else if (finish_rows) finish_rows();
  } catch (error) {
    problem = 'The table could not be saved: ' + error.message;
  }
  on_progress = null;
  take_rows = null;
  finish_rows = null;
  if (access) {
    access.flush();
    access.close();
  }
  if (problem) {
    postMessage({type: 'save_failed', line: problem, stored});
    return;
  }
  const milliseconds = performance.now() - started;
  if (parts) {
    postMessage({type: 'saved', blob: new Blob(parts, {type: 'text/plain'}), bytes: written, milliseconds});
  } else {
    postMessage({type: 'saved', stored, bytes: written, milliseconds});
  }
}

function report(module) {
  postMessage({type: 'report', text: text_of(module, module._page_report())});
}

onmessage = async event => {
  const module = await module_ready;
  const request = event.data;
  if (request.type === 'open') open_file(module, request.file);
  else if (request.type === 'values') values(module, request);
  else if (request.type === 'rows') rows(module, request);
  else if (request.type === 'save') await save(module, request);
  else if (request.type === 'report') report(module);
};

module_ready.then(() => postMessage({type: 'ready'}));
