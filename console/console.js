// The bridge's diagnostics console. Devices, touches, active mode and the actions go over the
// WebSocket bridge as a training page's do; what the bridge does not carry (uptime, adapters,
// clients, counters, the motion sensor's last poll, the log) comes from this server's
// read-only endpoints.
'use strict';

(() => {
  const BRIDGE_URL = `ws://${location.hostname === 'localhost' ? 'localhost' : '127.0.0.1'}:8801`;
  const STATUS_EVERY_MS = 1000;
  const RECONNECT_MS = 2000;
  const ACK_WAIT_MS = 15000;
  const LOG_LINES = 200;
  const ACTION_LINES = 20;
  // A row that the bridge told of just now stays even when a status document from before
  // that news says otherwise.
  const FRESH_MS = 3000;

  const $ = (id) => document.getElementById(id);
  const devices = new Map(); // number → what is known of the device
  const order = [];           // device numbers in the registry's order
  const gone = new Map();     // number → when the bridge said it left the registry
  let bridge = null;
  let pending = [];           // commands waiting for their ack, oldest first

  // ---------------------------------------------------------------- formatting

  const pad = (n, width = 2) => String(n).padStart(width, '0');

  function clockTime(ms) {
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  }

  function duration(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    return (d ? `${d}d ` : '') + `${pad(h)}:${pad(m)}:${pad(s)}`;
  }

  // The panel's reading of a raw battery level: level and estimated percentage.
  function battery(raw) {
    if (raw >= 134) return { level: 'full', percent: Math.min(100, 95 + Math.trunc((raw - 134) * 5 / 121)) };
    if (raw >= 110) return { level: 'high', percent: 70 + Math.trunc((raw - 110) * 25 / 24) };
    if (raw >= 84) return { level: 'medium', percent: 40 + Math.trunc((raw - 84) * 30 / 26) };
    return { level: 'low', percent: Math.max(0, Math.trunc((raw - 64) * 40 / 20)) };
  }

  function setText(id, text, cls) {
    const el = $(id);
    el.textContent = text;
    if (cls !== undefined) el.className = cls;
  }

  // ---------------------------------------------------------------- devices

  function device(number) {
    let d = devices.get(number);
    if (!d) {
      d = { number, name: `#${number}`, address: '', connected: false, batteryRaw: null,
            lastTouchMs: 0, responseTime: null, touches: 0, seenMs: 0, row: null };
      devices.set(number, d);
      order.push(number);
    }
    return d;
  }

  function forget(number) {
    const d = devices.get(number);
    if (!d) return;
    if (d.row) d.row.remove();
    devices.delete(number);
    gone.set(number, Date.now());
    order.splice(order.indexOf(number), 1);
    updateDeviceCount();
  }

  function updateDeviceCount() {
    const linked = [...devices.values()].filter((d) => d.connected).length;
    $('device-count').textContent = devices.size ? `${linked} of ${devices.size} linked` : '';
    $('no-devices').hidden = devices.size > 0;
  }

  function cell(row, cls) {
    const td = document.createElement('td');
    td.className = cls;
    row.append(td);
    return td;
  }

  function rowButton(td, cls, label, title, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `small ${cls}`;
    b.textContent = label;
    b.title = title;
    b.addEventListener('click', onClick);
    td.append(b);
  }

  function makeRow(d) {
    const row = document.createElement('tr');
    row.dataset.number = String(d.number);
    for (const cls of ['number', 'name', 'address', 'link', 'battery', 'last-touch', 'touches']) cell(row, cls);
    const actions = cell(row, 'row-actions');
    rowButton(actions, 'disconnect', '✗', 'Disconnect this device', () => disconnectOne(d.number));
    rowButton(actions, 'power-off', '⏻', 'Power this device off', () => powerOffOne(d.number));
    row.addEventListener('animationend', () => row.classList.remove('flash', 'flash-again'));
    return row;
  }

  function render(d) {
    if (!d.row) d.row = makeRow(d);
    const body = $('devices').tBodies[0];
    const at = order.indexOf(d.number);
    const next = order.slice(at + 1).map((n) => devices.get(n).row).find((r) => r && r.parentNode === body);
    if (d.row.parentNode !== body || d.row.nextSibling !== (next || null)) body.insertBefore(d.row, next || null);
    const c = d.row.cells;
    c[0].textContent = `#${d.number}`;
    c[1].textContent = d.name;
    c[2].textContent = d.address || '–';
    c[3].textContent = d.connected ? '✓ linked' : '✗ down';
    d.row.classList.toggle('down', !d.connected);
    if (d.batteryRaw === null || d.batteryRaw === undefined) {
      c[4].textContent = '—';
      c[4].className = 'battery';
    } else {
      const b = battery(d.batteryRaw);
      c[4].textContent = `${b.level === 'low' ? '🪫' : '🔋'} ${b.percent}% (${b.level})`;
      c[4].className = `battery batt-${b.level === 'full' ? 'high' : b.level}`;
    }
    c[5].textContent = d.lastTouchMs
      ? clockTime(d.lastTouchMs) + (d.responseTime === null ? '' : ` (${d.responseTime.toFixed(2)} s)`)
      : '—';
    c[6].textContent = String(d.touches);
    updateDeviceCount();
  }

  // A touch during the flash before starts it again under the other name: a new animation
  // name restarts it at once, without forcing a layout of the page first.
  function flash(d) {
    const row = d.row;
    const again = row.classList.contains('flash');
    row.classList.remove('flash', 'flash-again');
    row.classList.add(again ? 'flash-again' : 'flash');
  }

  // ---------------------------------------------------------------- the bridge

  function onBridgeEvent(ev) {
    const now = Date.now();
    switch (ev.event) {
      case 'snapshot':
        for (const n of [...order]) forget(n);
        for (const s of ev.devices) {
          const d = device(s.number);
          Object.assign(d, { name: s.name, address: s.address, connected: s.connected, seenMs: now });
          render(d);
        }
        showActive(ev.active);
        showMotion(ev.switchbot);
        break;
      case 'device_touch': {
        const d = device(ev.number);
        d.lastTouchMs = now;
        d.responseTime = ev.response_time;
        d.touches += 1;
        d.seenMs = now;
        render(d);
        flash(d);
        break;
      }
      case 'device_battery': {
        const d = device(ev.number);
        d.batteryRaw = ev.raw_level;
        render(d);
        break;
      }
      case 'device_connected': {
        gone.delete(ev.number);
        const d = device(ev.number);
        Object.assign(d, { name: ev.name, connected: true, seenMs: now });
        render(d);
        break;
      }
      case 'device_disconnected':
        // A manual disconnect takes the device out of the registry; a lost link leaves it.
        if (ev.manual) {
          forget(ev.number);
        } else if (devices.has(ev.number)) {
          const d = devices.get(ev.number);
          Object.assign(d, { connected: false, seenMs: now });
          render(d);
        }
        break;
      case 'device_powered_off':
        forget(ev.number);
        break;
      case 'all_powered_off':
        for (const n of Object.keys(ev.results)) forget(Number(n));
        break;
      case 'active_state':
        showActive(ev.active);
        note(`active mode ${ev.active ? 'on' : 'off'}`, 'good');
        break;
      case 'switchbot_motion':
        setText('motion-detected', `motion at ${clockTime(ev.ts * 1000)}`, 'warn');
        break;
      case 'ack':
        settle(ev);
        break;
      default:
        break;
    }
  }

  function showActive(active) {
    setText('active', active ? 'on' : 'off', active ? 'good' : '');
  }

  function connectBridge() {
    const ws = new WebSocket(BRIDGE_URL);
    bridge = ws;
    ws.onopen = () => setText('bridge', `connected (${BRIDGE_URL})`, 'good');
    ws.onmessage = (message) => {
      let ev;
      try {
        ev = JSON.parse(message.data);
      } catch {
        return;
      }
      onBridgeEvent(ev);
    };
    ws.onclose = () => {
      if (bridge === ws) bridge = null;
      setText('bridge', 'disconnected, trying again…', 'bad');
      for (const p of pending) p.fail('the bridge connection was lost');
      pending = [];
      setTimeout(connectBridge, RECONNECT_MS);
    };
  }

  function sendCommand(command) {
    if (!bridge || bridge.readyState !== WebSocket.OPEN) throw new Error('not connected to the bridge');
    bridge.send(JSON.stringify(command));
  }

  // The command's ack, in the order the bridge answers one page's commands.
  function withAck(command) {
    return new Promise((resolve, reject) => {
      const entry = {
        cmd: command.cmd,
        ok: (ack) => { clearTimeout(entry.timer); resolve(ack); },
        fail: (why) => { clearTimeout(entry.timer); reject(new Error(why)); },
      };
      entry.timer = setTimeout(() => {
        pending = pending.filter((p) => p !== entry);
        entry.fail(`no answer within ${ACK_WAIT_MS / 1000} s`);
      }, ACK_WAIT_MS);
      try {
        sendCommand(command);
      } catch (e) {
        entry.fail(e.message);
        return;
      }
      pending.push(entry);
    });
  }

  function settle(ack) {
    const at = pending.findIndex((p) => p.cmd === ack.cmd);
    if (at < 0) return;
    const [entry] = pending.splice(at, 1);
    entry.ok(ack);
  }

  // ---------------------------------------------------------------- actions

  function note(text, cls) {
    const li = document.createElement('li');
    li.textContent = `${clockTime(Date.now())} ${text}`;
    if (cls) li.className = cls;
    const list = $('action-log');
    list.append(li);
    while (list.children.length > ACTION_LINES) list.firstElementChild.remove();
    li.scrollIntoView({ block: 'nearest' });
    return li;
  }

  function confirmed(question, yes) {
    const dialog = $('confirm');
    $('confirm-text').textContent = question;
    $('confirm-ok').textContent = yes;
    return new Promise((resolve) => {
      const done = (answer) => {
        $('confirm-ok').onclick = null;
        $('confirm-cancel').onclick = null;
        dialog.onclose = null;
        if (dialog.open) dialog.close();
        resolve(answer);
      };
      $('confirm-ok').onclick = () => done(true);
      $('confirm-cancel').onclick = () => done(false);
      dialog.onclose = () => done(false);
      dialog.showModal();
    });
  }

  // A command the bridge does not answer: it went out, or it could not.
  function fireAndForget(label, cmd) {
    try {
      sendCommand({ cmd });
      note(`${label}: ✓ sent`, 'good');
    } catch (e) {
      note(`${label}: ✗ ${e.message}`, 'bad');
    }
  }

  async function acknowledged(label, command, describe) {
    const li = note(`${label}: …`);
    try {
      const ack = await withAck(command);
      const [text, good] = describe(ack);
      li.textContent = `${clockTime(Date.now())} ${label}: ${good ? '✓' : '✗'} ${text}`;
      li.className = good ? 'good' : 'bad';
    } catch (e) {
      li.textContent = `${clockTime(Date.now())} ${label}: ✗ ${e.message}`;
      li.className = 'bad';
    }
  }

  const okAck = (ack) => [`acknowledged (ok: ${ack.ok})`, ack.ok === true];

  async function disconnectOne(number) {
    if (!(await confirmed(`Disconnect device #${number}?`, '✗ Disconnect'))) return;
    await acknowledged(`disconnect #${number}`, { cmd: 'disconnect_one', number }, okAck);
  }

  async function powerOffOne(number) {
    if (!(await confirmed(`Power device #${number} off? It stays off until it is switched on by hand.`, '⏻ Power off'))) return;
    await acknowledged(`power off #${number}`, { cmd: 'power_off_one', number }, okAck);
  }

  async function powerOffAll() {
    if (!(await confirmed('Power every device off?', '⏻ Power all off'))) return;
    await acknowledged('power all off', { cmd: 'power_off_all' }, (ack) => {
      const results = Object.entries(ack.results);
      const failed = results.filter(([, ok]) => !ok).map(([n]) => `#${n}`);
      if (!results.length) return ['acknowledged: no device was registered', true];
      return failed.length
        ? [`acknowledged; failed for ${failed.join(', ')}`, false]
        : [`acknowledged for ${results.map(([n]) => `#${n}`).join(', ')}`, true];
    });
  }

  const actions = {
    connect_known: () => fireAndForget('connect known', 'connect_known'),
    scan_now: () => fireAndForget('scan now', 'scan_now'),
    disconnect_all: () => fireAndForget('disconnect all', 'disconnect_all'),
    battery_request: () => acknowledged('battery levels', { cmd: 'battery_request' },
      () => ['acknowledged: each device answers with its level', true]),
    power_off_all: powerOffAll,
  };

  // ---------------------------------------------------------------- the status document

  function showMotion(m) {
    if (!m) return;
    setText('motion-enabled', m.enabled ? 'on' : 'off', m.enabled ? 'good' : '');
    setText('motion-detected', m.detected ? 'motion' : 'none', m.detected ? 'warn' : '');
    setText('motion-device', m.device_name || m.device_id || '—');
    setText('motion-battery', m.battery === null || m.battery === undefined ? '—' : `${m.battery}%`);
    setText('motion-poll', m.last_poll_ts ? clockTime(m.last_poll_ts * 1000).slice(0, 8) : 'never');
    setText('motion-error', m.last_error || '—', m.last_error ? 'bad' : '');
  }

  function showCounters(counters, log) {
    const dl = $('counters');
    dl.replaceChildren();
    const add = (name, value, cls) => {
      const div = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = name;
      dd.textContent = String(value);
      if (cls) dd.className = cls;
      div.append(dt, dd);
      dl.append(div);
    };
    for (const [name, value] of Object.entries(counters || {})) add(name.replaceAll('_', ' '), value);
    if (log) {
      add('log warnings', log.warnings, log.warnings ? 'warn' : '');
      add('log errors', log.errors, log.errors ? 'bad' : '');
    }
  }

  function showAdapters(adapters) {
    const list = $('adapters');
    list.replaceChildren();
    for (const a of adapters || []) {
      const li = document.createElement('li');
      const max = a.max_links === null || a.max_links === undefined ? '?' : a.max_links;
      li.textContent = `${a.name}: ${a.links} of ${max} links`;
      list.append(li);
    }
    $('no-adapters').hidden = list.children.length > 0;
  }

  function applyStatus(s) {
    setText('version', s.version || '–');
    setText('uptime', s.uptime_sec === undefined ? '–' : duration(s.uptime_sec));
    setText('clients', s.clients === undefined ? '–' : `${s.clients} (this one included)`);
    if (s.active !== undefined) showActive(s.active);
    showAdapters(s.adapters);
    showCounters(s.counters, s.log);
    showMotion(s.motion);
    const now = Date.now();
    const listed = new Set();
    for (const r of s.devices || []) {
      listed.add(r.number);
      if (now - (gone.get(r.number) || 0) < FRESH_MS) continue;
      const d = device(r.number);
      Object.assign(d, { name: r.name, address: r.address });
      if (now - d.seenMs > FRESH_MS) d.connected = r.connected;
      d.touches = Math.max(d.touches, r.touches);
      d.lastTouchMs = Math.max(d.lastTouchMs, r.last_touch_ms);
      if (r.battery_raw !== null) d.batteryRaw = r.battery_raw;
      render(d);
    }
    for (const d of [...devices.values()]) {
      if (!listed.has(d.number) && now - d.seenMs > FRESH_MS) forget(d.number);
    }
  }

  async function pollStatus() {
    try {
      const response = await fetch('api/status', { cache: 'no-store' });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      applyStatus(await response.json());
    } catch (e) {
      setText('uptime', `status unavailable (${e.message})`, 'bad');
    }
    setTimeout(pollStatus, STATUS_EVERY_MS);
  }

  // ---------------------------------------------------------------- the log

  function levelClass(line) {
    if (line.includes('[WARNING]')) return 'lvl-warning';
    if (line.includes('[ERROR]') || line.includes('[CRITICAL]')) return 'lvl-error';
    if (line.includes('[DEBUG]')) return 'lvl-debug';
    return '';
  }

  function followLog() {
    const view = $('log');
    const stream = new EventSource('api/log');
    stream.onopen = () => setText('log-state', 'live', 'muted good');
    stream.onerror = () => setText('log-state', 'reconnecting…', 'muted bad');
    stream.onmessage = (message) => {
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
      const line = document.createElement('div');
      line.textContent = message.data;
      line.className = levelClass(message.data);
      view.append(line);
      while (view.children.length > LOG_LINES) view.firstElementChild.remove();
      if (atEnd) view.scrollTop = view.scrollHeight;
    };
  }

  // ---------------------------------------------------------------- start

  for (const button of document.querySelectorAll('[data-action]')) {
    button.addEventListener('click', () => actions[button.dataset.action]());
  }
  updateDeviceCount();
  showAdapters([]);
  connectBridge();
  pollStatus();
  followLog();
})();
