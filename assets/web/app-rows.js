// Nelvar browser console: a worker that reads the print answers of the table views away from
// the page. A table of ten thousand rules is a print answer of megabytes every two seconds:
// fetched, parsed and compared here, it costs the page only the rows that changed.
'use strict';

// View key -> the last answer given to it: { gen, text, rows, byId, keyed }. A few views are kept; a
// view forgotten here (or one whose page lost its rows) gets its rows whole again.
const views = new Map();
const KEEP = 16;
let gens = 0;
// Rows per message when a table gets its rows whole, so that the page takes them in short
// tasks rather than one long one.
const CHUNK = 1500;
// Texts per message of changes (three per changed value).
const PATCH = 3 * 4000;

// The changes from one row to the next as triples of the row's place, the property and its new
// value (null for a property that went). Counters change on thousands of rows at every print;
// a flat list of texts crosses to the page far more cheaply than the rows themselves.
function patchRow(out, i, was, now) {
  for (const k in now) if (now[k] !== was[k]) out.push(i, k, now[k]);
  for (const k in was) if (!(k in now)) out.push(i, k, null);
}

function remember(key, entry) {
  views.delete(key);
  views.set(key, entry);
  while (views.size > KEEP) views.delete(views.keys().next().value);
}

async function read(q) {
  const { n, key, url, body, gen, force } = q;
  let text, r;
  try {
    const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    text = await res.text();
  } catch (e) {
    postMessage({ n, lost: true });
    return;
  }
  const old = views.get(key);
  const known = !!old && old.gen === gen;
  if (known && !force && text === old.text) {
    postMessage({ n, same: true });
    return;
  }
  try {
    r = JSON.parse(text);
    if (!r || typeof r !== 'object') throw new Error('no record');
  } catch (e) {
    postMessage({ n, lost: true });
    return;
  }
  const rows = Array.isArray(r.items) ? r.items : [];
  delete r.items;
  if (r.error || r.expired) {
    postMessage({ n, reply: r });
    return;
  }
  const byId = new Map();
  let keyed = true;
  for (const row of rows) {
    const id = row['.id'];
    if (id === undefined || byId.has(id)) keyed = false;
    byId.set(id, row);
  }
  let moved = !known || !keyed || !old.keyed || rows.length !== old.rows.length;
  for (let i = 0; !moved && i < rows.length; i++) moved = rows[i]['.id'] !== old.rows[i]['.id'];
  if (moved) {
    // New to this view, or rows came, went or moved: the rows whole, in parts.
    const g = ++gens;
    remember(key, { gen: g, text, rows, byId, keyed });
    for (let i = CHUNK; i < rows.length; i += CHUNK) postMessage({ n, part: rows.slice(i - CHUNK, i) });
    postMessage({ n, gen: g, full: true, rows: rows.slice(Math.max(0, rows.length - (rows.length % CHUNK || CHUNK))), reply: r });
    return;
  }
  remember(key, { gen: old.gen, text, rows, byId, keyed });
  // The same rows in the same order: what changed in them, in parts the page takes in short tasks.
  let patch = [];
  for (let i = 0; i < rows.length; i++) {
    patchRow(patch, i, old.rows[i], rows[i]);
    if (patch.length >= PATCH) {
      postMessage({ n, part: patch });
      patch = [];
    }
  }
  postMessage({ n, gen: old.gen, patch, reply: r });
}

onmessage = (e) => {
  read(e.data);
};
