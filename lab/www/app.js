// Sample UI for the lab: sign-in with the host's 2-step verification, then a
// dashboard fed by the service's API and its live status WebSocket.
// Plain script, no build step; every value from the network goes into the
// page as text, never as markup.
'use strict';

const API = '/pelix/api/v1';
const PAGE_SIZE = 8;
const TOKEN_KEY = 'pelix.token';
const USER_KEY = 'pelix.user';
// Result codes of the envelope that mean the token no longer works.
const TOKEN_EXPIRED = 10031;
const TOKEN_INVALID = 10032;
const RECONNECT_MIN_MS = 2000;
const RECONNECT_MAX_MS = 30000;

const state = {
  token: sessionStorage.getItem(TOKEN_KEY) || '',
  user: sessionStorage.getItem(USER_KEY) || '',
  pending: null,          // name and password while the second step is asked
  useCode: false,         // second step by one-time code instead of the question
  page: 1,
  pages: 1,
  socket: null,
  reconnectTimer: 0,
  reconnectDelay: RECONNECT_MIN_MS,
  updates: 0,
};

const $ = (id) => document.getElementById(id);

class SessionEnded extends Error {}

// One API call. Answers are JSON envelopes; a token refusal ends the session.
async function api(path, options = {}) {
  const headers = { ...(options.headers || {}) };
  if (state.token && path !== '/login') headers.Authorization = `Bearer ${state.token}`;
  let res;
  try {
    res = await fetch(API + path, { ...options, headers, cache: 'no-store' });
  } catch {
    throw new Error('The service cannot be reached.');
  }
  let body;
  try {
    body = await res.json();
  } catch {
    throw new Error(`Unexpected answer (HTTP ${res.status}).`);
  }
  if (body && path !== '/login' && (body.error_code === TOKEN_EXPIRED || body.error_code === TOKEN_INVALID)) {
    endSession(body.error_code === TOKEN_EXPIRED ? 'Your session has expired. Please sign in again.'
                                                 : 'Your session is no longer valid. Please sign in again.');
    throw new SessionEnded();
  }
  return body;
}

// Like api(), but anything other than error_code 0 is an error.
async function apiResult(path) {
  const body = await api(path);
  if (!body || body.error_code !== 0) {
    throw new Error((body && body.error_message) || `Request failed (code ${body && body.error_code}).`);
  }
  return body;
}

function show(el, on) { el.hidden = !on; }

function say(el, text, kind = 'error') {
  el.textContent = text;
  el.className = `message ${kind}`;
  show(el, Boolean(text));
}

// ---- Sign-in ---------------------------------------------------------------

function showSignIn(message = '', kind = 'error') {
  show($('dashboard'), false);
  show($('session'), false);
  show($('sign-in'), true);
  showFirstStep();
  say($('sign-in-message'), message, kind);
  $('username').focus();
}

function showFirstStep() {
  state.pending = null;
  show($('sign-in-form'), true);
  show($('second-step-form'), false);
  $('password').value = '';
}

function showSecondStep(result) {
  show($('sign-in-form'), false);
  show($('second-step-form'), true);
  const text = result.security_question_text;
  const no = result.security_question_no;
  $('security-question').textContent = text || (no ? `Security question no. ${no}` : 'Security question');
  setSecondStepMode(state.useCode);
}

function setSecondStepMode(useCode) {
  state.useCode = useCode;
  show($('question-part'), !useCode);
  show($('code-part'), useCode);
  $('use-code').textContent = useCode ? 'Answer the security question instead' : 'Use a verification code instead';
  (useCode ? $('security-code') : $('security-answer')).focus();
}

async function signIn(fields) {
  say($('sign-in-message'), 'Signing in…', 'info');
  let body;
  try {
    body = await api('/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(fields),
    });
  } catch (err) {
    say($('sign-in-message'), err.message);
    return;
  }
  const result = (body && body.result) || {};
  if (body && body.error_code === 0 && result.access_token) {
    startSession(fields.username, result.access_token);
    return;
  }
  if (result.need_2sv === 1) {
    const answered = Boolean(fields.security_answer || fields.security_code);
    state.pending = { username: fields.username, password: fields.password };
    showSecondStep(result);
    say($('sign-in-message'), answered ? 'That was not accepted. Please try again.' : '', 'error');
    return;
  }
  let text = (body && body.error_message) || 'Sign-in failed.';
  if (result.emergency_try_count) {
    text += ` (failed attempts: ${result.emergency_try_count}`;
    text += result.emergency_try_limit ? ` of ${result.emergency_try_limit})` : ')';
  }
  showFirstStep();
  say($('sign-in-message'), text);
}

function startSession(user, token) {
  state.token = token;
  state.user = user;
  sessionStorage.setItem(TOKEN_KEY, token);
  sessionStorage.setItem(USER_KEY, user);
  $('security-answer').value = '';
  $('security-code').value = '';
  say($('sign-in-message'), '');
  showDashboard();
}

// Signing out only drops the token: the service keeps no session to end.
function endSession(message = '') {
  state.token = '';
  state.user = '';
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  stopLive();
  clearDashboard();
  showSignIn(message, 'info');
}

// ---- Dashboard -------------------------------------------------------------

function showDashboard() {
  show($('sign-in'), false);
  show($('dashboard'), true);
  show($('session'), true);
  $('session-user').textContent = state.user ? `Signed in as ${state.user}` : 'Signed in';
  say($('dashboard-message'), '');
  state.page = 1;
  loadDevice();
  loadLan();
  loadClients(1);
  startLive();
}

function clearDashboard() {
  for (const id of ['device-name', 'fw-hubapp', 'fw-gatex']) $(id).textContent = '…';
  $('fw-verdict').textContent = '';
  $('lan').replaceChildren();
  $('clients').tHead.rows[0].replaceChildren();
  $('clients').tBodies[0].replaceChildren();
  $('clients-total').textContent = '';
  $('clients-page').textContent = 'Page –';
  for (const id of ['live-cpu', 'live-memory', 'live-uptime', 'live-clients', 'live-seq', 'live-time']) {
    $(id).textContent = '–';
  }
  state.updates = 0;
  $('live-count').textContent = '0';
}

// Runs one panel's loader; a failure shows in that panel only.
async function panel(load, onError) {
  try {
    await load();
  } catch (err) {
    if (!(err instanceof SessionEnded)) onError(err.message);
  }
}

function loadDevice() {
  panel(async () => {
    const body = await apiResult('/hbx/device_name');
    $('device-name').textContent = body.result || '(no name)';
  }, (msg) => { $('device-name').textContent = `unavailable: ${msg}`; });

  panel(async () => {
    $('fw-verdict').className = 'verdict';
    const { result } = await apiResult('/hbx/firmware_version');
    $('fw-hubapp').textContent = result.hubapp_version || '–';
    $('fw-gatex').textContent = result.gatex_version || '–';
    const verdicts = {
      same: 'Package and router carry the same firmware.',
      hubapp: 'The package carries newer firmware than the router.',
      gatex: 'The router runs newer firmware than the package.',
    };
    $('fw-verdict').textContent = verdicts[result.new_version_device] || `Comparison: ${result.new_version_device}`;
    $('fw-verdict').dataset.outcome = result.new_version_device || '';
  }, (msg) => {
    $('fw-hubapp').textContent = '–';
    $('fw-gatex').textContent = '–';
    $('fw-verdict').textContent = `Firmware comparison failed: ${msg}`;
    $('fw-verdict').className = 'verdict error';
  });
}

const LABEL_WORDS = { ip: 'IP', mac: 'MAC', dhcp: 'DHCP', lan: 'LAN', wan: 'WAN', rssi: 'Signal', tx: 'TX', rx: 'RX' };

function label(key) {
  const words = key.split(/[_.]/).filter(Boolean).map((w) => LABEL_WORDS[w.toLowerCase()] || w);
  const text = words.join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function text(value) {
  if (value === null || value === undefined || value === '') return '–';
  if (value === true) return 'yes';
  if (value === false) return 'no';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function row(term, value, cls = '') {
  const dt = document.createElement('dt');
  dt.textContent = term;
  const dd = document.createElement('dd');
  dd.textContent = value;
  if (cls) dt.className = dd.className = cls;
  return [dt, dd];
}

// Plain members first, then one group per nested object, so any LAN answer
// shape shows.
function loadLan() {
  panel(async () => {
    const { result } = await apiResult('/laninfo');
    const obj = result && typeof result === 'object' && !Array.isArray(result) ? result : { value: result };
    const entries = Object.entries(obj);
    const isGroup = (v) => v && typeof v === 'object' && !Array.isArray(v);
    const nodes = [];
    for (const [k, v] of entries.filter(([, v]) => !isGroup(v))) nodes.push(...row(label(k), text(v)));
    for (const [k, v] of entries.filter(([, v]) => isGroup(v))) {
      nodes.push(...row(label(k), '', 'group'));
      for (const [ck, cv] of Object.entries(v)) nodes.push(...row(label(ck), text(cv), 'sub'));
    }
    $('lan').replaceChildren(...nodes);
  }, (msg) => {
    $('lan').replaceChildren(...row('Unavailable', msg));
  });
}

const CLIENT_COLUMNS = [
  ['hostname', 'Name'], ['ip', 'IP address'], ['mac', 'MAC address'], ['connection_type', 'Link'],
  ['band', 'Band'], ['rssi', 'Signal'], ['node', 'Node'],
];

function clientCell(key, value) {
  if (key === 'rssi') return value ? `${value} dBm` : '–';
  return text(value);
}

function loadClients(page) {
  $('clients-prev').disabled = true;
  $('clients-next').disabled = true;
  panel(async () => {
    const body = await apiResult(`/clients?page=${page}&limit=${PAGE_SIZE}`);
    const items = Array.isArray(body.result) ? body.result : [];
    const limit = body.limit || PAGE_SIZE;
    state.page = body.page || page;
    state.pages = Math.max(1, Math.ceil((body.total || 0) / limit));

    let columns = CLIENT_COLUMNS.filter(([k]) => items.some((it) => it && k in it));
    if (!columns.length && items.length) columns = Object.keys(items[0]).map((k) => [k, label(k)]);

    const head = columns.map(([, name]) => {
      const th = document.createElement('th');
      th.textContent = name;
      return th;
    });
    $('clients').tHead.rows[0].replaceChildren(...head);
    const rows = items.map((item) => {
      const tr = document.createElement('tr');
      for (const [k] of columns) {
        const td = document.createElement('td');
        td.textContent = clientCell(k, item[k]);
        tr.append(td);
      }
      return tr;
    });
    if (!rows.length) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.textContent = 'No clients on this page.';
      td.colSpan = Math.max(1, columns.length);
      tr.append(td);
      rows.push(tr);
    }
    $('clients').tBodies[0].replaceChildren(...rows);
    $('clients-total').textContent = `(${body.total || 0} in all)`;
    $('clients-page').textContent = `Page ${state.page} of ${state.pages}`;
    $('clients-prev').disabled = state.page <= 1;
    $('clients-next').disabled = state.page >= state.pages;
  }, (msg) => {
    $('clients-page').textContent = `Client list unavailable: ${msg}`;
    $('clients-prev').disabled = page <= 1;
    $('clients-next').disabled = false;
  });
}

// ---- Live status -----------------------------------------------------------

function setLive(label, kind) {
  const pill = $('live-state');
  pill.textContent = label;
  pill.className = `pill ${kind || ''}`;
}

function uptime(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s)) return text(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const parts = d ? [`${d}d`, `${h}h`] : h ? [`${h}h`, `${m}m`] : [`${m}m`, `${Math.floor(s % 60)}s`];
  return parts.join(' ');
}

function onStatus(data) {
  state.updates += 1;
  $('live-count').textContent = String(state.updates);
  $('live-time').textContent = new Date().toLocaleTimeString();
  // The service sends an empty message once the router's feed has ended.
  if (!data) {
    setLive('no data from router', 'warn');
    return;
  }
  let s;
  try {
    s = JSON.parse(data);
  } catch {
    setLive('unreadable status', 'warn');
    return;
  }
  setLive('live', 'ok');
  const pct = (v) => (typeof v === 'number' ? `${v} %` : text(v));
  $('live-cpu').textContent = pct(s.cpu);
  $('live-memory').textContent = pct(s.memory);
  $('live-uptime').textContent = uptime(s.uptime);
  $('live-clients').textContent = text(s.clients);
  $('live-seq').textContent = text(s.seq);
}

function startLive() {
  stopLive();
  state.reconnectDelay = RECONNECT_MIN_MS;
  connectLive();
}

function connectLive() {
  if (!state.token) return;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  // Browsers cannot set headers on a WebSocket, so the token rides in the query.
  const url = `${scheme}//${location.host}${API}/ws/status?token=${encodeURIComponent(state.token)}`;
  const ws = new WebSocket(url);
  state.socket = ws;
  setLive('connecting');
  ws.onopen = () => {
    state.reconnectDelay = RECONNECT_MIN_MS;
    setLive('waiting for status');
  };
  ws.onmessage = (ev) => onStatus(typeof ev.data === 'string' ? ev.data : '');
  ws.onclose = () => {
    if (state.socket !== ws) return;
    state.socket = null;
    if (!state.token) return;
    setLive('offline, retrying', 'warn');
    state.reconnectTimer = setTimeout(connectLive, state.reconnectDelay);
    state.reconnectDelay = Math.min(state.reconnectDelay * 2, RECONNECT_MAX_MS);
  };
}

function stopLive() {
  clearTimeout(state.reconnectTimer);
  const ws = state.socket;
  state.socket = null;
  if (ws) ws.close();
  setLive('offline');
}

// ---- Wiring ----------------------------------------------------------------

$('sign-in-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  state.useCode = false;
  signIn({ username: $('username').value.trim(), password: $('password').value });
});

$('second-step-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (!state.pending) return showFirstStep();
  const fields = { ...state.pending };
  if (state.useCode) fields.security_code = $('security-code').value.trim();
  else fields.security_answer = $('security-answer').value;
  signIn(fields);
});

$('use-code').addEventListener('click', () => setSecondStepMode(!state.useCode));
$('second-step-cancel').addEventListener('click', () => showSignIn(''));
$('sign-out').addEventListener('click', () => endSession('You have signed out.'));
$('clients-prev').addEventListener('click', () => loadClients(Math.max(1, state.page - 1)));
$('clients-next').addEventListener('click', () => loadClients(state.page + 1));
$('device-refresh').addEventListener('click', loadDevice);

if (state.token) showDashboard();
else showSignIn();
