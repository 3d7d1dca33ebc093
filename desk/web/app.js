// The dashboard: an overview with one row per unit, filled from /api/units
// and then kept current by the host's events (/events), each the same object
// as a --json line; a unit's full panel only while it is open. Drawing waits
// for the next frame, so a fast line costs the browser one redraw per frame,
// not one per record, and only of what changed.
'use strict';

const token = document.querySelector('meta[name="orvane-token"]').content;
const units = new Map();  // slave id -> Unit, in polling order
let config = { commands: false, history: false, trend_points: 3600, interval_ms: 1000 };
let line = { state: 'up' };  // as the host's line event has it
let notes = [];              // the host's notes since the page opened, oldest first, as their events
// Kept for the page's life, up to this many; the oldest go first.
const kNotesKept = 200;

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function ms(v) { return v.toFixed(1) + ' ms'; }

function cycleText(cycleMs, floorMs) {
  return ms(cycleMs) + (floorMs > 0 ? ' (wire floor ' + ms(floorMs) + ')' : '');
}

function ageText(t) {
  const s = t / 1000;
  if (s < 10) return s.toFixed(1) + ' s';
  if (s < 120) return Math.round(s) + ' s';
  if (s < 7200) return Math.round(s / 60) + ' min';
  return Math.round(s / 3600) + ' h';
}

// Record times are the host's local time, as the listing prints them.
function timeOf(iso) { return new Date(iso).getTime(); }

function clock(t) {
  const d = new Date(t);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// A named value as a person reads it: the profile's decimals, a state as
// on or off; "–" before the unit's first record.
function valueText(entry, v) {
  if (v === undefined || v === null) return '–';
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  return v.toFixed(entry.decimals);
}

// The overview's value columns: the first profile's overview values; a unit
// of another profile shows its own value of the same name.
let columns = null;

function overviewColumns() {
  if (columns) return columns;
  const first = (config.profiles || [])[0] || [];
  columns = first.filter((e) => e.overview);
  const head = document.querySelector('#overview thead tr');
  const before = head.querySelector('th.alarms-on');
  for (const e of columns) {
    // The name may break after its underscores, so that a column is no
    // wider than its numbers need.
    const th = el('th', { class: 'value', 'data-name': e.name, title: e.help || '' });
    e.name.split('_').forEach((part, i, parts) => {
      th.append(part + (i < parts.length - 1 ? '_' : ''));
      if (i < parts.length - 1) th.append(el('wbr'));
    });
    if (e.symbol) th.append(' ', el('span', { class: 'symbol' }, '(' + e.symbol + ')'));
    head.insertBefore(th, before);
  }
  return columns;
}

function alarmsOn(r) {
  return r ? r.alarms.filter((a) => a.state).map((a) => a.name + ' ' + a.gloss) : [];
}

// A unit whose last record is older than two rounds (and a margin for a
// slow answer) is stale: the host is not getting through to it.
function staleAfterMs() {
  let round = 0;
  for (const u of units.values()) round += u.cycleMs || 0;
  return 2 * Math.max(config.interval_ms || 0, round) + 2000;
}

// What the page knows of one unit, and its row in the overview.
class Unit {
  constructor(u) {
    this.slave = u.unit;
    this.dataId = u.data_id;
    this.row = document.getElementById('unit-row').content.firstElementChild.cloneNode(true);
    this.row.id = 'row-' + this.slave;
    this.row.dataset.slave = this.slave;
    this.cells = {};
    for (const c of ['slave', 'data-id', 'state', 'alarms-on', 'completed', 'missed', 'age', 'cycle', 'open'])
      this.cells[c] = this.row.querySelector('.' + c);
    setText(this.cells.slave, String(this.slave));
    setText(this.cells['data-id'], String(this.dataId));
    this.profile = u.profile !== undefined ? (config.profiles || [])[u.profile] || [] : [];
    // Per overview column, the unit's own entry of that name and its cell.
    this.valueCells = overviewColumns().map((column) => {
      const td = el('td', { class: 'value', 'data-name': column.name });
      this.row.insertBefore(td, this.cells['alarms-on']);
      return [this.profile.find((e) => e.name === column.name), td];
    });
    this.panel = null;
    this.rank = 2;
    this.record = null;
    this.recordAt = 0;
    this.apply(u);
  }

  // The unit as /api/units has it; events up to its last cycle are in it.
  apply(u) {
    this.completed = u.completed;
    this.missed = u.missed;
    this.cycleMs = u.cycle_ms;
    this.wireFloorMs = u.wire_floor_ms;
    this.lastMissed = u.last_missed || null;
    if (u.record) {
      this.record = u.record;
      this.recordAt = performance.now() - (u.age_ms || 0);
    }
    const recordCycle = u.record ? u.record.cycle : 0;
    const missedCycle = u.last_missed ? u.last_missed.cycle : 0;
    this.seen = Math.max(recordCycle, missedCycle);
    this.lastWasMissed = missedCycle > recordCycle;
    if (this.panel) this.panel.pending = this.record;
  }

  onRecord(r) {
    if (r.cycle > 0) {
      if (r.cycle <= this.seen) return;  // already in the counts read
      this.seen = r.cycle;
      this.completed++;
      this.cycleMs = r.cycle_ms;
      this.wireFloorMs = r.wire_floor_ms || 0;
      this.lastWasMissed = false;
    }
    this.record = r;
    this.recordAt = performance.now();
    if (this.panel) this.panel.onRecord(r);
  }

  onMissed(m) {
    if (m.cycle <= this.seen) return;
    this.seen = m.cycle;
    this.missed++;
    this.lastMissed = m;
    this.lastWasMissed = true;
  }

  // Not polled yet: since the host started, or since the line came back
  // (its last cycle was one lost with the line). Its turn comes within a
  // round; until then it is neither missed nor stale.
  waiting() {
    if (this.seen === 0) return true;
    return this.lastWasMissed && this.lastMissed !== null && this.lastMissed.reason_kind === 'line_lost';
  }

  state(now, staleMs) {
    if (line.state === 'lost') return 'line lost';
    if (this.waiting()) return 'waiting';
    if (this.lastWasMissed) return 'missed';
    if (!this.record || now - this.recordAt > staleMs) return 'stale';
    return 'live';
  }

  // True if the row's place in the order changed.
  drawRow(now, staleMs) {
    const state = this.state(now, staleMs);
    const on = alarmsOn(this.record);
    const c = this.cells;
    setText(c.state, state);
    setText(c['alarms-on'], on.join(', '));
    const values = this.record && this.record.values;
    for (const [entry, td] of this.valueCells)
      setText(td, entry && values ? valueText(entry, values[entry.name]) : '–');
    setText(c.completed, String(this.completed));
    setText(c.missed, String(this.missed));
    setText(c.age, this.record ? ageText(now - this.recordAt) : '–');
    if (this.cycleMs) setText(c.cycle, cycleText(this.cycleMs, this.wireFloorMs));
    c.state.title = state === 'missed' && this.lastMissed ? this.lastMissed.reason : '';
    // A unit on a lost line is stale too: what its row shows is its last record.
    const stale = state === 'stale' || state === 'line lost';
    const cls = 'unit-row state-' + state.replace(' ', '-') + (stale ? ' stale' : '') + (on.length ? ' alarm' : '') +
                (this.panel ? ' open' : '');
    if (this.row.className !== cls) this.row.className = cls;
    setText(c.open, this.panel ? 'close' : 'open');
    // A row waiting for its turn stays where it is.
    const rank = on.length ? 0 : state === 'live' || state === 'waiting' ? 2 : 1;
    const moved = rank !== this.rank;
    this.rank = rank;
    return moved;
  }

  toggle() {
    if (this.panel) {
      this.panel.close();
      this.panel = null;
    } else {
      this.panel = new Panel(this);
    }
    markDirty(this);
  }
}

// A unit's full panel: registers, inputs, alarm points, trend and the
// command form. Built when opened, torn down when closed.
class Panel {
  constructor(unit) {
    this.unit = unit;
    this.slave = unit.slave;
    this.dataId = unit.dataId;
    this.root = document.getElementById('unit-panel').content.firstElementChild.cloneNode(true);
    this.root.id = 'unit-' + this.slave;
    this.q = (s) => this.root.querySelector(s);
    setText(this.q('.name'), 'unit ' + this.slave);
    setText(this.q('.data-id'), 'data id ' + this.dataId);
    this.q('.close').addEventListener('click', () => unit.toggle());
    this.commandsDone = 0;   // command results the server has pushed
    this.previous = null;
    this.pending = unit.record;  // the newest record not drawn yet
    this.newPoints = [];     // trend points not drawn yet
    this.trendReady = false; // the chart has the trend's datasets
    this.closed = false;
    this.series = [1, 2];
    this.named = [];         // the named values the trend plots, instead of registers
    this.range = 'run';
    this.valueCells = [];    // [entry, value cell] per named value
    this.regCells = new Map();
    this.inputCells = [];
    this.alarmRows = [];
    document.getElementById('units').append(this.root);
    if (config.commands && token) this.setUpCommands();
    else this.q('.command').remove();
    this.setUpTrend();
    this.frame();
  }

  close() {
    this.closed = true;
    this.chart.destroy();
    this.root.remove();
  }

  // The tables are built from the first record: the addresses it holds are
  // the ones the driver reads.
  build(r) {
    const values = this.q('.values');
    for (const e of this.unit.profile) {
      const tr = el('tr', { 'data-name': e.name });
      const td = el('td', { class: 'value' });
      tr.append(el('th', {}, e.name), td, el('td', { class: 'symbol' }, e.symbol), el('td', { class: 'help' }, e.help));
      values.tBodies[0].append(tr);
      this.valueCells.push([e, td]);
    }
    values.hidden = this.unit.profile.length === 0;
    const head = this.q('.registers thead');
    const hr = el('tr');
    hr.append(el('th', {}, 'reg'));
    for (let c = 0; c < 10; c++) hr.append(el('th', {}, '+' + c));
    head.append(hr);
    const body = this.q('.registers tbody');
    const rows = new Map();
    for (const a of Object.keys(r.registers).map(Number).sort((x, y) => x - y)) {
      const base = Math.floor(a / 10) * 10;
      if (!rows.has(base)) {
        const tr = el('tr');
        tr.append(el('th', {}, String(base)));
        const cells = [];
        for (let c = 0; c < 10; c++) { const td = el('td'); cells.push(td); tr.append(td); }
        rows.set(base, cells);
        body.append(tr);
      }
      const td = rows.get(base)[a - base];
      td.className = 'reg';
      td.dataset.address = a;
      this.regCells.set(String(a), td);
    }
    const inputs = this.q('.inputs tbody');
    const addresses = Object.keys(r.inputs).map(Number).sort((x, y) => x - y);
    for (let i = 0; i < addresses.length; i += 10) {
      const tr = el('tr');
      tr.append(el('th', {}, String(addresses[i])));
      const td = el('td', { class: 'input-row' });
      tr.append(td);
      this.inputCells.push([td, addresses.slice(i, i + 10)]);
      inputs.append(tr);
    }
    const alarms = this.q('.alarms tbody');
    for (const a of r.alarms) {
      const tr = el('tr', { class: 'alarm', 'data-input': a.input, 'data-key': a.key });
      tr.append(el('td', {}, String(a.input)), el('td', { class: 'state' }), el('td', { lang: 'zh' }, a.name),
                el('td', {}, a.gloss), el('td', { class: 'reported' }));
      this.alarmRows.push(tr);
      alarms.append(tr);
    }
  }

  draw(r) {
    if (this.regCells.size === 0) this.build(r);
    const before = this.previous;
    for (const [e, td] of this.valueCells) {
      const v = r.values ? r.values[e.name] : undefined;
      setText(td, valueText(e, v));
      td.classList.toggle('changed', before !== null && before.values !== undefined && before.values[e.name] !== v);
    }
    for (const [a, td] of this.regCells) {
      const v = r.registers[a];
      setText(td, v === undefined ? '' : String(v));
      td.classList.toggle('changed', before !== null && before.registers[a] !== v);
    }
    for (const [td, addresses] of this.inputCells) {
      setText(td, addresses.map((a) => (r.inputs[a] ? '1' : '0')).join(''));
      td.classList.toggle('changed', before !== null && addresses.some((a) => before.inputs[a] !== r.inputs[a]));
    }
    r.alarms.forEach((a, i) => {
      const tr = this.alarmRows[i];
      tr.classList.toggle('on', a.state);
      tr.classList.toggle('unreported', !a.reported);
      setText(tr.children[1], a.state ? 'ON' : 'off');
      setText(tr.children[4], a.reported ? 'yes' : 'no');
    });
    const on = alarmsOn(r);
    const summary = this.q('.alarm-summary');
    summary.classList.toggle('on', on.length > 0);
    setText(summary, on.length === 0 ? '' : 'ALARM: ' + on.join(', '));
    const reported = r.alarms.some((a) => a.reported);
    setText(this.q('.reported-note'), reported ? '' : '(not reported to the host in this mode)');
    setText(this.q('.time'), r.time + (r.source === 'cache' ? ' (from history)' : ''));
    this.previous = r;
  }

  onRecord(r) {
    this.pending = r;
    if (this.range === 'run') this.newPoints.push(r);
  }

  onCommand(c) {
    this.commandsDone++;
    const out = this.q('.command-result');
    const wire = c.wire.length === 0 ? 'nothing written' : c.wire.map((w) => w.request + (w.ok ? ' ok' : ' FAILED: ' + w.reason)).join('; ');
    out.classList.toggle('failed', c.result !== 0 || c.wire.some((w) => !w.ok));
    setText(out, 'command ' + c.command + ': result ' + c.result + ('out' in c ? ', out ' + c.out : '') + '; wire: ' + wire);
  }

  frame() {
    const u = this.unit;
    if (this.pending) {
      this.draw(this.pending);
      this.pending = null;
    }
    setText(this.q('.completed'), String(u.completed));
    setText(this.q('.missed'), String(u.missed));
    if (u.cycleMs) setText(this.q('.cycle'), cycleText(u.cycleMs, u.wireFloorMs));
    if (u.lastMissed) {
      const m = u.lastMissed;
      setText(this.q('.last-missed'), 'cycle ' + m.cycle + ': ' + m.request + ': ' + m.reason);
    }
    // Until the trend's answer is in, the chart has no datasets to add to;
    // the points wait for it.
    if (this.newPoints.length > 0 && this.trendReady) {
      for (const r of this.newPoints) {
        const t = timeOf(r.time);
        const ys = this.named.length ? this.named.map((n) => r.values && r.values[n])
                                     : this.series.map((a) => r.registers[a]);
        ys.forEach((y, i) => {
          const data = this.chart.data.datasets[i].data;
          data.push({ x: t, y });
          if (data.length > config.trend_points) data.shift();
        });
      }
      this.newPoints = [];
      this.chart.update('none');
    }
  }

  setUpCommands() {
    const form = this.q('.command');
    const select = form.elements.code;
    // The codes, their words and examples come from the host's own table.
    for (const c of config.command_codes || []) {
      const o = el('option', { value: String(c.code) }, c.code + ' ' + c.label);
      o.dataset.example = c.example;
      select.append(o);
    }
    const arg = form.elements.arg;
    const example = () => { arg.placeholder = select.selectedOptions[0].dataset.example || 'no argument'; };
    select.addEventListener('change', example);
    example();
    form.hidden = false;
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const command = select.value + (arg.value !== '' ? ':' + arg.value : '');
      const out = this.q('.command-result');
      const body = new URLSearchParams({ token, unit: String(this.slave), command });
      const doneBefore = this.commandsDone;
      try {
        const res = await fetch('api/command', { method: 'POST', body });
        const text = await res.text();
        if (res.status === 202) {
          // The command's result may come as an event before this answer
          // does; it must not be covered by the note that it was sent.
          if (this.commandsDone === doneBefore) {
            out.classList.remove('failed');
            setText(out, 'sent ' + command + ', waiting for the cycle');
          }
        } else {
          out.classList.add('failed');
          setText(out, text.trim());
        }
      } catch (e) {
        out.classList.add('failed');
        setText(out, 'not sent: ' + e.message);
      }
    });
  }

  setUpTrend() {
    const form = this.q('.trend-form');
    if (!config.history) {
      for (const o of form.elements.range.options) if (o.value !== 'run') o.disabled = true;
    }
    // The unit's named registers, each plotted in its unit; its states are
    // in the panel's values and the history.
    const what = form.elements.what;
    const named = this.unit.profile.filter((e) => e.register !== undefined);
    for (const e of named) what.append(el('option', { value: e.name }, e.name + (e.symbol ? ' (' + e.symbol + ')' : '')));
    const pick = () => { form.elements.registers.hidden = what.value !== ''; };
    what.addEventListener('change', pick);
    if (named.length) what.value = named[0].name;
    pick();
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.loadTrend(what.value !== '' ? { values: what.value } : { registers: form.elements.registers.value.replace(/\s/g, '') },
                     form.elements.range.value);
    });
    this.chart = new Chart(this.q('canvas'), {
      type: 'line',
      data: { datasets: [] },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        maintainAspectRatio: false,
        elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
        // Whole seconds only: the records' times have no finer grain.
        scales: { x: { type: 'linear', ticks: { callback: (v) => (v % 1000 === 0 ? clock(v) : null), maxTicksLimit: 8 } } },
        plugins: { tooltip: { callbacks: { title: (items) => items.length ? clock(items[0].parsed.x) : '' } } },
      },
    });
    this.loadTrend(named.length ? { values: named[0].name } : { registers: '1,2' }, 'run');
  }

  // `series` is { registers: '1,2' } or { values: 'return_air_temperature' }.
  async loadTrend(series, range) {
    const note = this.q('.trend-note');
    const [key, list] = series.values !== undefined ? ['values', series.values] : ['registers', series.registers];
    const url = (range === 'run' ? 'api/trend?unit=' + this.slave : 'api/history?data_id=' + this.dataId + '&last=' + range) +
                '&' + key + '=' + encodeURIComponent(list);
    this.trendReady = false;
    let answer;
    try {
      const res = await fetch(url);
      if (!res.ok) { setText(note, (await res.text()).trim()); return; }
      answer = await res.json();
    } catch (e) {
      setText(note, 'cannot read the trend: ' + e.message);
      return;
    }
    if (this.closed) return;
    const colours = ['#1f6fb2', '#c0571b', '#2a8f4a', '#7a4fb0', '#8d6e00', '#b0306a'];
    this.named = answer.values || [];
    this.series = answer.registers || [];
    this.range = range;
    // Records that came while the answer was on its way and are not in it.
    const last = answer.points.length ? timeOf(answer.points[answer.points.length - 1][0]) : -Infinity;
    this.newPoints = range === 'run' ? this.newPoints.filter((r) => timeOf(r.time) > last) : [];
    const labels = this.named.length
      ? this.named.map((n) => { const e = this.unit.profile.find((x) => x.name === n); return n + (e.symbol ? ' (' + e.symbol + ')' : ''); })
      : this.series.map((a) => 'register ' + a);
    // A named value's unit on its axis, where the chart plots one.
    const symbols = new Set(this.named.map((n) => this.unit.profile.find((x) => x.name === n).symbol));
    const y = this.chart.options.scales.y || (this.chart.options.scales.y = {});
    y.title = { display: symbols.size === 1 && !symbols.has(''), text: [...symbols][0] || '' };
    this.chart.data.datasets = labels.map((label, i) => ({
      label,
      borderColor: colours[i % colours.length],
      backgroundColor: colours[i % colours.length],
      data: answer.points.map((p) => ({ x: timeOf(p[0]), y: p[i + 1] })),
    }));
    this.chart.update('none');
    this.trendReady = true;
    setText(note, range === 'run' ? '' : answer.points.length + ' stored records' + (answer.step > 1 ? ', every ' + answer.step + 'th' : ''));
    schedule();
  }
}

// What changed since the last frame.
const dirty = new Set();
let chromeDirty = true;  // the banner, the notes, the line's name
let scheduled = false;

function markDirty(u) {
  dirty.add(u);
  schedule();
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(frame);
}

function frame() {
  scheduled = false;
  const now = performance.now();
  const staleMs = staleAfterMs();
  let moved = false;
  for (const u of dirty) {
    if (u.drawRow(now, staleMs)) moved = true;
    if (u.panel) u.panel.frame();
  }
  dirty.clear();
  if (moved) sortRows();
  if (chromeDirty) drawChrome();
}

// Units in alarm first, then those not live, each group in polling order.
function sortRows() {
  const order = [...units.values()];
  order.sort((a, b) => a.rank - b.rank || a.slave - b.slave);
  const body = document.querySelector('#overview tbody');
  let i = 0;
  for (const u of order) {
    if (body.children[i] !== u.row) body.insertBefore(u.row, body.children[i] || null);
    i++;
  }
}

// "reopening every 1 s", "reconnecting every 500 ms": made from the line's
// values, as the host makes its own words.
function retryWords(l) {
  const ms = l.retry_ms || 0;
  return (l.tcp ? 'reconnecting' : 'reopening') + ' every ' + (ms % 1000 === 0 ? ms / 1000 + ' s' : ms + ' ms');
}

function noteText(n) {
  return (n.unit !== undefined ? 'unit ' + n.unit + ': ' : '') + n.text;
}

function drawChrome() {
  chromeDirty = false;
  setText(document.getElementById('line-name'), line.line ? 'line ' + line.line : '');
  const banner = document.getElementById('banner');
  const lost = line.state === 'lost';
  if (lost) {
    setText(banner, 'line ' + line.line + ' lost since ' + (line.since || '').replace('T', ' ') + ': ' +
            line.reason + '; ' + retryWords(line));
  }
  if (banner.hidden === lost) banner.hidden = !lost;
  const list = document.getElementById('notes');
  const shown = notes.slice().reverse();
  while (list.children.length > shown.length) list.lastElementChild.remove();
  while (list.children.length < shown.length) list.append(el('li'));
  shown.forEach((n, i) => {
    const li = list.children[i];
    setText(li, noteText(n));
    li.className = n.note === 'line' ? 'line-' + n.state : '';
  });
}

function addNote(n) {
  notes.push(n);
  if (notes.length > kNotesKept) notes.shift();
  chromeDirty = true;
}

function everyUnitDirty() {
  for (const u of units.values()) dirty.add(u);
  schedule();
}

// One event from the stream, or from those held while the state was read.
function take(kind, o) {
  if (kind === 'line') {
    line = o;
    addNote(o);
    everyUnitDirty();
    return;
  }
  if (kind === 'note') {
    addNote(o);
    schedule();
    return;
  }
  const u = units.get(o.unit);
  if (!u) return;
  if (kind === 'record') u.onRecord(o);
  else if (kind === 'missed') u.onMissed(o);
  else if (kind === 'command' && u.panel) u.panel.onCommand(o);
  markDirty(u);
}

function applyState(state) {
  config = state;
  line = state.line || { state: 'up' };
  // The host keeps its latest notes; the page keeps those it has seen.
  const seen = new Set(notes.map((n) => JSON.stringify(n)));
  for (const n of state.notes || []) if (!seen.has(JSON.stringify(n))) addNote(n);
  chromeDirty = true;
  const body = document.querySelector('#overview tbody');
  for (const s of state.units) {
    let u = units.get(s.unit);
    if (u) u.apply(s);
    else {
      u = new Unit(s);
      units.set(s.unit, u);
      body.append(u.row);
    }
  }
  everyUnitDirty();
}

// The event streams: a stream that breaks is reopened by the browser, but
// one the host refused (503 when all its streams are taken) is not; the
// page then opens a new one itself, waiting longer each time.
const kRetryFirstS = 1;
const kRetryMostS = 10;
let events = null;
let retryS = kRetryFirstS;
let held = null;  // events that came while the state was being read

function setLink(text, down) {
  const link = document.getElementById('link');
  link.className = down ? 'link down' : 'link';
  setText(link, text);
}

function connect() {
  events = new EventSource('events');
  for (const kind of ['record', 'missed', 'command', 'line', 'note']) {
    events.addEventListener(kind, (ev) => {
      const o = JSON.parse(ev.data);
      if (held) held.push([kind, o]);
      else take(kind, o);
    });
  }
  events.addEventListener('open', () => {
    retryS = kRetryFirstS;
    setLink('live', false);
    resync();
  });
  events.addEventListener('error', () => {
    if (events.readyState === EventSource.CLOSED) {
      events.close();
      waitForStream();
    } else {
      setLink('reconnecting', true);
    }
  });
}

function waitForStream() {
  let left = retryS;
  retryS = Math.min(retryS * 2, kRetryMostS);
  const tell = () => setLink('waiting for a free event stream, retrying in ' + left + ' s', true);
  tell();
  const timer = setInterval(() => {
    left--;
    if (left > 0) { tell(); return; }
    clearInterval(timer);
    connect();
  }, 1000);
}

// The state as it is now, once the stream is open: what happened while the
// page had no stream is in it, and the events held meanwhile that it
// already counts are skipped by their cycle.
async function resync() {
  held = [];
  try {
    const state = await (await fetch('api/units')).json();
    const before = new Set((state.notes || []).map((n) => JSON.stringify(n)));
    applyState(state);
    for (const [kind, o] of held) {
      if ((kind === 'note' || kind === 'line') && before.has(JSON.stringify(o))) {
        if (kind === 'line') line = o;
        continue;
      }
      take(kind, o);
    }
  } catch (e) {
    for (const [kind, o] of held) take(kind, o);
  } finally {
    held = null;
  }
}

async function start() {
  const res = await fetch('api/units');
  applyState(await res.json());
  // A single unit needs no overview to pick it from.
  if (units.size === 1) units.values().next().value.toggle();
  document.querySelector('#overview tbody').addEventListener('click', (ev) => {
    const row = ev.target.closest('tr.unit-row');
    if (row) units.get(Number(row.dataset.slave)).toggle();
  });
  // Ages grow, and a unit goes stale, with no event to say so.
  setInterval(everyUnitDirty, 1000);
  connect();
}

start().catch((e) => setLink('cannot read the host: ' + e.message, true));
