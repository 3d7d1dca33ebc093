// The dashboard: one panel per unit, filled from /api/units and then kept
// current by the host's events (/events), each the same object as a --json
// line. Drawing waits for the next frame, so a fast line costs the browser
// one redraw per frame, not one per record.
'use strict';

const token = document.querySelector('meta[name="orvane-token"]').content;
const panels = new Map();  // slave id -> panel
let config = { commands: false, history: false, trend_points: 3600 };

// The command codes the driver knows, with what their argument is.
const commandCodes = [
  ['100', 'stop (register 8 := 0)', ''],
  ['102', 'start (coil 41 := 1)', ''],
  ['106', 'set point 26 := n × 10', '25'],
  ['110', 'set point 29 := n × 10', '27'],
  ['310', 'set point by signal id', '{"signal_id":"6016A2101001","SetValue":"21"}'],
  ['320', 'on/off by signal id', '{"signal_id":"140800300010"}'],
];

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

// Record times are the host's local time, as the listing prints them.
function timeOf(iso) { return new Date(iso).getTime(); }

function clock(t) {
  const d = new Date(t);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

class Panel {
  constructor(unit) {
    this.slave = unit.unit;
    this.dataId = unit.data_id;
    this.root = document.getElementById('unit-panel').content.firstElementChild.cloneNode(true);
    this.root.id = 'unit-' + this.slave;
    this.q = (s) => this.root.querySelector(s);
    setText(this.q('.name'), 'unit ' + this.slave);
    setText(this.q('.data-id'), 'data id ' + this.dataId);
    this.completed = unit.completed;
    this.missed = unit.missed;
    this.commandsDone = 0;   // command results the server has pushed
    this.previous = null;
    this.pending = null;     // the newest record not drawn yet
    this.newPoints = [];     // trend points not drawn yet
    this.series = [1, 2];
    this.range = 'run';
    this.regCells = new Map();
    this.inputCells = [];
    this.alarmRows = [];
    document.getElementById('units').append(this.root);
    if (unit.last_missed) this.showMissed(unit.last_missed);
    this.drawCounts();
    if (unit.cycle_ms) setText(this.q('.cycle'), ms(unit.cycle_ms) + (unit.wire_floor_ms ? ' (wire floor ' + ms(unit.wire_floor_ms) + ')' : ''));
    if (config.commands && token) this.setUpCommands();
    else this.q('.command').remove();
    this.setUpTrend();
    if (unit.record) this.draw(unit.record);
  }

  // The tables are built from the first record: the addresses it holds are
  // the ones the driver reads.
  build(r) {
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
    for (const [a, td] of this.regCells) {
      const v = r.registers[a];
      setText(td, v === undefined ? '' : String(v));
      td.classList.toggle('changed', before !== null && before.registers[a] !== v);
    }
    for (const [td, addresses] of this.inputCells) {
      setText(td, addresses.map((a) => (r.inputs[a] ? '1' : '0')).join(''));
      td.classList.toggle('changed', before !== null && addresses.some((a) => before.inputs[a] !== r.inputs[a]));
    }
    const on = [];
    r.alarms.forEach((a, i) => {
      const tr = this.alarmRows[i];
      tr.classList.toggle('on', a.state);
      tr.classList.toggle('unreported', !a.reported);
      setText(tr.children[1], a.state ? 'ON' : 'off');
      setText(tr.children[4], a.reported ? 'yes' : 'no');
      if (a.state) on.push(a.name + ' ' + a.gloss);
    });
    const summary = this.q('.alarm-summary');
    summary.classList.toggle('on', on.length > 0);
    setText(summary, on.length === 0 ? '' : 'ALARM: ' + on.join(', '));
    const reported = r.alarms.some((a) => a.reported);
    setText(this.q('.reported-note'), reported ? '' : '(not reported to the host in this mode)');
    setText(this.q('.time'), r.time + (r.source === 'cache' ? ' (from history)' : ''));
    if (r.cycle_ms > 0) setText(this.q('.cycle'), ms(r.cycle_ms) + (r.wire_floor_ms > 0 ? ' (wire floor ' + ms(r.wire_floor_ms) + ')' : ''));
    this.previous = r;
  }

  drawCounts() {
    setText(this.q('.completed'), String(this.completed));
    setText(this.q('.missed'), String(this.missed));
  }

  showMissed(m) {
    setText(this.q('.last-missed'), 'cycle ' + m.cycle + ': ' + m.request + ': ' + m.reason);
  }

  onRecord(r) {
    if (r.source === 'poll') this.completed++;
    this.pending = r;
    if (this.range === 'run') this.newPoints.push(r);
  }

  onMissed(m) {
    this.missed++;
    this.showMissed(m);
  }

  onCommand(c) {
    this.commandsDone++;
    const out = this.q('.command-result');
    const wire = c.wire.length === 0 ? 'nothing written' : c.wire.map((w) => w.request + (w.ok ? ' ok' : ' FAILED: ' + w.reason)).join('; ');
    out.classList.toggle('failed', c.result !== 0 || c.wire.some((w) => !w.ok));
    setText(out, 'command ' + c.command + ': result ' + c.result + ('out' in c ? ', out ' + c.out : '') + '; wire: ' + wire);
  }

  frame() {
    if (this.pending) {
      this.draw(this.pending);
      this.pending = null;
    }
    this.drawCounts();
    if (this.newPoints.length > 0 && this.chart) {
      for (const r of this.newPoints) {
        const t = timeOf(r.time);
        this.series.forEach((a, i) => {
          const data = this.chart.data.datasets[i].data;
          data.push({ x: t, y: r.registers[a] });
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
    for (const [code, what, example] of commandCodes) {
      const o = el('option', { value: code }, code + ' ' + what);
      o.dataset.example = example;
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
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.loadTrend(form.elements.registers.value.replace(/\s/g, ''), form.elements.range.value);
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
    this.loadTrend('1,2', 'run');
  }

  async loadTrend(registers, range) {
    const note = this.q('.trend-note');
    const url = range === 'run'
      ? 'api/trend?unit=' + this.slave + '&registers=' + encodeURIComponent(registers)
      : 'api/history?data_id=' + this.dataId + '&last=' + range + '&registers=' + encodeURIComponent(registers);
    const res = await fetch(url);
    if (!res.ok) { setText(note, (await res.text()).trim()); return; }
    const answer = await res.json();
    const colours = ['#1f6fb2', '#c0571b', '#2a8f4a', '#7a4fb0', '#8d6e00', '#b0306a'];
    this.series = answer.registers;
    this.range = range;
    this.newPoints = [];
    this.chart.data.datasets = answer.registers.map((a, i) => ({
      label: 'register ' + a,
      borderColor: colours[i % colours.length],
      backgroundColor: colours[i % colours.length],
      data: answer.points.map((p) => ({ x: timeOf(p[0]), y: p[i + 1] })),
    }));
    this.chart.update('none');
    setText(note, range === 'run' ? '' : answer.points.length + ' stored records' + (answer.step > 1 ? ', every ' + answer.step + 'th' : ''));
  }
}

let scheduled = false;
function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(() => {
    scheduled = false;
    for (const p of panels.values()) p.frame();
  });
}

async function start() {
  const link = document.getElementById('link');
  const res = await fetch('api/units');
  const state = await res.json();
  config = state;
  for (const u of state.units) panels.set(u.unit, new Panel(u));
  const events = new EventSource('events');
  const on = (kind, handle) => events.addEventListener(kind, (ev) => {
    const o = JSON.parse(ev.data);
    const p = panels.get(o.unit);
    if (p) handle(p, o);
    schedule();
  });
  on('record', (p, o) => p.onRecord(o));
  on('missed', (p, o) => p.onMissed(o));
  on('command', (p, o) => p.onCommand(o));
  let lost = false;
  events.addEventListener('open', async () => {
    link.className = 'link';
    setText(link, 'live');
    // Back after a break: the counts missed what happened meanwhile.
    if (lost) {
      lost = false;
      const again = await (await fetch('api/units')).json();
      for (const u of again.units) {
        const p = panels.get(u.unit);
        if (!p) continue;
        p.completed = u.completed;
        p.missed = u.missed;
        if (u.last_missed) p.showMissed(u.last_missed);
      }
      schedule();
    }
  });
  events.addEventListener('error', () => {
    lost = true;
    link.className = 'link down';
    setText(link, 'reconnecting');
  });
}

start().catch((e) => {
  const link = document.getElementById('link');
  link.className = 'link down';
  setText(link, 'cannot read the host: ' + e.message);
});
