// The page: one file chosen or dropped, read by the Worker through the library; shows what the
// library says, plots, saves the table, shows rows. The page never reads the recording's bytes.
'use strict';

const element = id => document.getElementById(id);
const worker = new Worker('worker.js');
const stored_prefix = 'gronfel-table-';
const state = {name: '', summary: null, count: 0, saving: false, url: null};
// Figures the tests and the benchmark read: milliseconds from choosing the file.
window.gronfel_figures = {};

const plot = new value_plot(element('plot'), (first, count) => {
  worker.postMessage({type: 'values', first, count});
});
// For the benchmark, which zooms and times the redraws.
window.gronfel_plot = plot;

// Files a page left in the private file system when it was closed while saving.
async function remove_leftovers() {
  if (!navigator.storage || !navigator.storage.getDirectory) return;
  try {
    const root = await navigator.storage.getDirectory();
    const names = [];
    for await (const name of root.keys()) if (name.startsWith(stored_prefix)) names.push(name);
    for (const name of names) await root.removeEntry(name);
  } catch (error) {
    // A browser without the private file system saves through a Blob only.
  }
}

function status(text) { element('status').textContent = text; }

function show_progress(done, total, work) {
  const bar = element('progress');
  bar.hidden = !(total > 0) || done >= total;
  bar.max = total || 1;
  bar.value = done;
  status(done >= total ? '' : `${work}: ${Math.floor(100 * done / total)} %`);
}

function reset() {
  element('diagnostic').hidden = true;
  element('recording').hidden = true;
  for (const id of ['summary', 'warning_list', 'blocks', 'rows', 'report', 'save_status']) {
    element(id).textContent = '';
  }
  element('copy_rows').disabled = true;
  element('report_part').open = false;
  state.summary = null;
}

function choose(file) {
  if (!file) return;
  reset();
  state.name = file.name;
  state.started = performance.now();
  window.gronfel_figures = {};
  status(`Reading ${file.name}…`);
  worker.postMessage({type: 'open', file});
}

function add_term(list, name, text) {
  const term = document.createElement('dt');
  term.textContent = name;
  const description = document.createElement('dd');
  description.textContent = text;
  list.append(term, description);
}

// The summary's own names, in its own order; header blocks and warnings apart.
function show_summary(summary) {
  state.summary = summary;
  state.count = Number(summary.samples);
  element('title').textContent = summary.channel || '(no channel name)';
  const list = element('summary');
  for (const [name, text] of Object.entries(summary)) {
    if (name === 'warnings' || name.startsWith('block ')) continue;
    add_term(list, name, text);
  }
  const warnings = summary.warnings ? summary.warnings.split('\n') : [];
  element('warnings').hidden = warnings.length === 0;
  for (const warning of warnings) {
    const item = document.createElement('li');
    item.textContent = 'gronfel: ' + warning;
    element('warning_list').append(item);
  }
  for (const [name, text] of Object.entries(summary)) {
    if (name.startsWith('block ')) add_term(element('blocks'), name.slice(6), text);
  }
  element('report_command').textContent = `gronfel ${state.name} ${state.name}.txt`;
  element('recording').hidden = false;
  element('row_count').max = 100000;
  window.gronfel_figures.summary_ms = performance.now() - state.started;
}

function axis_of(summary) {
  return {
    step: parseFloat(summary['time step']),
    origin: parseFloat(summary['time origin']),
    time_unit: summary['time unit'],
    value_unit: summary['value unit'],
  };
}

function show_columns(message) {
  const count = message.complete ? state.count : Math.min(state.count, message.done);
  plot.set_columns(message.columns, message.per_column, message.complete ? state.count : count,
                   axis_of(state.summary), false);
  if (message.complete) {
    window.gronfel_figures.plot_ms = performance.now() - state.started;
    window.gronfel_figures.heap_bytes = message.heap_bytes;
    status('');
    element('progress').hidden = true;
  }
}

function show_failure(line) {
  reset();
  status('');
  element('progress').hidden = true;
  const diagnostic = element('diagnostic');
  diagnostic.textContent = line;
  diagnostic.hidden = false;
}

function download(url, name) {
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

async function saved(message) {
  state.saving = false;
  element('save').disabled = false;
  if (state.url) URL.revokeObjectURL(state.url);
  let file = message.blob;
  if (message.stored) {
    const root = await navigator.storage.getDirectory();
    file = await (await root.getFileHandle(message.stored)).getFile();
  }
  state.url = URL.createObjectURL(file);
  download(state.url, state.name + '.txt');
  window.gronfel_figures.save_ms = message.milliseconds;
  window.gronfel_figures.saved_bytes = message.bytes;
  element('save_status').textContent = `Saved ${state.name}.txt, ${message.bytes} bytes.`;
  status('');
  element('progress').hidden = true;
}

worker.onmessage = event => {
  const message = event.data;
  if (message.type === 'ready') {
    element('file').disabled = false;
    status('');
  } else if (message.type === 'opened') {
    show_summary(message.summary);
  } else if (message.type === 'failed') {
    show_failure(message.line);
  } else if (message.type === 'progress') {
    show_progress(message.done, message.total, message.work);
  } else if (message.type === 'columns') {
    show_columns(message);
  } else if (message.type === 'values') {
    plot.set_values(message.first, message.values);
  } else if (message.type === 'rows') {
    element('rows').textContent = message.text;
    element('copy_rows').disabled = message.text.length === 0;
  } else if (message.type === 'rows_failed') {
    element('rows').textContent = message.line;
  } else if (message.type === 'report') {
    element('report').textContent = message.text;
  } else if (message.type === 'saved') {
    saved(message);
  } else if (message.type === 'save_failed') {
    state.saving = false;
    element('save').disabled = false;
    element('save_status').textContent = message.line;
  }
};
worker.onerror = event => show_failure('The page could not start its reader: ' + event.message);

element('file').addEventListener('change', event => {
  choose(event.target.files[0]);
  // Choosing the same file again reads it again.
  event.target.value = '';
});
document.addEventListener('dragover', event => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', event => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  choose(event.dataTransfer.files[0]);
});

element('save').addEventListener('click', () => {
  if (state.saving || !state.summary) return;
  state.saving = true;
  element('save').disabled = true;
  element('save_status').textContent = 'Saving…';
  const header_and_rows = 2 * 51 + state.count * 51;
  worker.postMessage({type: 'save', estimate: header_and_rows});
});

element('show_rows').addEventListener('click', () => {
  if (!state.summary) return;
  const first = Math.min(Math.max(0, Math.floor(Number(element('first_row').value) || 0)), state.count);
  const count = Math.min(Math.max(1, Math.floor(Number(element('row_count').value) || 1)), 100000,
                         state.count - first);
  worker.postMessage({type: 'rows', first, count});
});

element('copy_rows').addEventListener('click', async () => {
  const text = element('rows').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    const range = document.createRange();
    range.selectNodeContents(element('rows'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.execCommand('copy');
  }
});

element('report_part').addEventListener('toggle', () => {
  if (element('report_part').open && !element('report').textContent) {
    worker.postMessage({type: 'report'});
  }
});

remove_leftovers();
