// The console: a live view of the reference backend's agents and runs. A snapshot arrives when the page
// connects to /ws/console, then batches of changes; a run's earlier lines are fetched from the JSON API. At
// /runs/SERIAL the page is that run's own: every line with its time, the outcome, the uploaded files, the
// output to download and the kill. Everything shown is set as text, never as markup: agents and jobs decide
// what these strings hold.
'use strict';

const agents = new Map();  // agent id -> agent view
const runs = new Map();    // serial -> {view, lines: [], element, shown}
const kShownLines = 5000;  // lines kept on the overview per run; the API and the run's page have them all
// The run whose page this is, by its serial; null on the overview.
const runPage = (() => {
  const match = location.pathname.match(/^\/runs\/(\d+)$/);
  return match ? {serial: Number(match[1]), lines: [], shown: 0, loaded: false, view: null} : null;
})();

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The uploaded files as links, made again only when they changed.
function renderFiles(list, files) {
  const key = files.map((file) => `${file.name}\n${file.url}`).join('\n');
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...files.map((file) => {
    const link = element('a', '', file.name);
    link.href = file.url;
    link.target = '_blank';
    return link;
  }));
}

async function call(path, body) {
  const response = await fetch(path, {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

function command(agentId, body, button) {
  button.disabled = true;
  call('/api/commands', Object.assign({'agent-id': agentId}, body))
    .catch((error) => alert(`${agentId}: ${error.message}`))
    .finally(() => { button.disabled = false; });
}

function percent(value) { return typeof value === 'number' ? `${value.toFixed(1)} %` : '–'; }

const kSvg = 'http://www.w3.org/2000/svg';
const kChartSpan = 10 * 60 * 1000;  // what the backend keeps: 300 points, one every two seconds

// A small line chart of one figure (index 1: CPU busy, 2: memory used, in percent, 0 to 100) of an agent's
// telemetry history, [at, cpu, memory] triples. Time runs up to the latest point, so that the browser's clock
// does not matter, and spans what there is of the last ten minutes (at least 20 s), so that a young history
// fills the chart too.
function chart(history, index, label) {
  const width = 160, height = 32;
  const svg = document.createElementNS(kSvg, 'svg');
  svg.setAttribute('class', 'chart');
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  const end = history.length ? history[history.length - 1][0] : 0;
  const shown = history.filter((p) => p[index] >= 0 && end - p[0] <= kChartSpan);
  const span = Math.max(20 * 1000, shown.length ? end - shown[0][0] : 0);
  const points = shown.map((p) => {
    const x = width - 2 - ((end - p[0]) / span) * (width - 4);
    const y = height - 1 - (Math.min(p[index], 100) / 100) * (height - 2);
    return `${x.toFixed(1)},${y.toFixed(1)}`;
  });
  const line = document.createElementNS(kSvg, 'polyline');
  line.setAttribute('points', points.join(' '));
  const title = document.createElementNS(kSvg, 'title');
  title.textContent = `${label} over the last 10 minutes (${points.length} points)`;
  svg.append(title, line);
  svg.dataset.points = points.length;
  return svg;
}

// Sets a node's text only when it differs, so that what did not change is left as it is (a selection, a
// pointer over it, a test's handle on it).
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The cells of an agent's row that are set from its record, in the table's order; the commands come last.
const kAgentColumns = ['agent', 'version', 'client-id', 'enabled', 'connected', 'cpu', 'memory', 'load', 'last-seen'];

// The host an agent runs on, as its telemetry names it (or its connection, before any telemetry came).
function hostName(agent) {
  const host = agent && agent.telemetry && agent.telemetry.host;
  if (host && typeof host.hostname === 'string' && host.hostname) return host.hostname;
  const veltoId = agent && agent.query && agent.query['velto-id'];
  return veltoId ? veltoId.replace(/:\d+$/, '') : '';
}

// An agent as the page names it: its host, and its id where the host is not known.
function agentName(agentId) {
  const host = hostName(agents.get(agentId));
  return host ? `${host} (${agentId})` : agentId;
}

// An agent's row, made once: its cells and its commands; the toggle's handler reads what the row shows.
function makeAgentRow(agentId) {
  const row = element('tr');
  row.dataset.agentId = agentId;
  const headers = document.querySelectorAll('#agents thead th');
  const cells = {};
  kAgentColumns.forEach((name, i) => {
    cells[name] = element('td', name);
    if (name === 'cpu' || name === 'memory') cells[name].append(element('span', 'figure'));
    if (name === 'agent') cells[name].append(element('strong', 'host'), element('span', 'agent-id'));
    cells[name].dataset.label = headers[i].textContent;
    row.append(cells[name]);
  });
  const commands = element('td', 'commands-cell');
  commands.dataset.label = headers[kAgentColumns.length].textContent;
  const box = element('div', 'commands');
  const kill = element('button', 'kill', 'Kill the latest run');
  kill.type = 'button';
  kill.title = 'The agent kills the run that it started last, with every process of that run';
  kill.onclick = () => command(agentId, {kill: true}, kill);
  const toggle = element('button', 'toggle');
  toggle.type = 'button';
  const shown = {row, cells, kill, toggle, enabled: false};
  toggle.onclick = () => command(agentId, {enabled: !shown.enabled}, toggle);
  const clientInput = element('input', 'client-input');
  clientInput.placeholder = 'client id';
  const setClient = element('button', 'set-client', 'Set client id');
  setClient.type = 'button';
  setClient.onclick = () => command(agentId, {'client-id': clientInput.value}, setClient);
  box.append(kill, toggle, clientInput, setClient);
  commands.append(box);
  row.append(commands);
  return shown;
}

// The run that the agent started last, as far as this page knows: the one that a kill would end.
function latestRun(agentId) {
  let latest;
  for (const run of runs.values()) {
    if (run.view['agent-id'] === agentId && (!latest || run.view.serial > latest.view.serial)) latest = run;
  }
  return latest;
}

// A chart is drawn afresh only when the history it shows has changed.
function updateChart(cell, history, index, label) {
  const last = history.length ? history[history.length - 1] : null;
  const key = `${history.length}:${last ? last[0] : ''}`;
  if (cell.dataset.chart === key) return;
  cell.dataset.chart = key;
  const drawn = chart(history, index, label);
  const old = cell.querySelector('svg.chart');
  if (old) old.replaceWith(drawn); else cell.append(drawn);
}

// Brings an agent's row up to its record, changing only what changed.
function updateAgentRow(shown, agent) {
  const t = agent.telemetry || {};
  const cells = shown.cells;
  const enabled = t.enabled !== undefined ? t.enabled : agent.query.enabled === 'true';
  const clientId = t['client-id'] !== undefined ? t['client-id'] : agent.query['client-id'];
  const load = t.load ? [t.load.load1, t.load.load5, t.load.load15].map((n) => n.toFixed(2)).join(' / ') : '–';
  shown.enabled = enabled;
  setText(cells.agent.firstChild, hostName(agent) || '–');
  setText(cells.agent.lastChild, agent['agent-id']);
  setText(cells.version, agent.query.version || '–');
  setText(cells['client-id'], clientId || '–');
  for (const [name, yes] of [['enabled', enabled], ['connected', agent.connected]]) {
    const className = `${name} ${yes ? 'yes' : 'no'}`;
    if (cells[name].className !== className) cells[name].className = className;
    setText(cells[name], yes ? 'yes' : 'no');
  }
  setText(cells.cpu.firstChild, percent((t.cpu_percentage || [])[0]));
  setText(cells.memory.firstChild, t.memory ? percent(t.memory.usedPercent) : '–');
  updateChart(cells.cpu, agent.history || [], 1, 'CPU busy');
  updateChart(cells.memory, agent.history || [], 2, 'Memory used');
  setText(cells.load, load);
  setText(cells['last-seen'], agent['last-seen'] ? clock(Date.parse(agent['last-seen'])) : '–');
  const latest = latestRun(agent['agent-id']);
  setText(shown.kill, latest && latest.view.state === 'running' ? `Kill run ${latest.view['run-id']}`
                                                                 : 'Kill the latest run');
  setText(shown.toggle, enabled ? 'Disable' : 'Enable');
}

const agentRows = new Map();  // agent id -> what its row shows ({row, cells, kill, toggle, enabled})

// An agent's row, or, when its record can't be drawn, a row that says so: one bad record spoils only its row.
function agentRow(agent) {
  const id = String(agent['agent-id']);
  let shown = agentRows.get(id);
  try {
    if (!shown || !shown.cells) shown = makeAgentRow(id);
    updateAgentRow(shown, agent);
  } catch (error) {
    const row = element('tr', 'unreadable');
    row.append(element('td', 'agent', id), element('td', 'quiet', `can't be shown: ${error.message}`));
    row.lastChild.colSpan = kAgentColumns.length;
    shown = {row};
  }
  agentRows.set(id, shown);
  return shown.row;
}

// Runs f for each item, so that one that fails does not keep the others from being drawn.
function each(items, f) {
  for (const item of items) {
    try { f(item); } catch (error) { console.error(error); }
  }
}

// The agents' table and the job form's choice of agent, in place: rows and options are added, moved or
// removed only as agents come and go.
function renderAgents() {
  const body = document.querySelector('#agents tbody');
  const rows = [...agents.values()].map(agentRow);
  rows.forEach((row, i) => { if (body.children[i] !== row) body.insertBefore(row, body.children[i] || null); });
  while (body.children.length > rows.length) body.lastChild.remove();
  const select = document.getElementById('job-agent');
  const connected = [...agents.values()].filter((a) => a.connected).map((a) => a['agent-id']);
  if ([...select.options].map((o) => `${o.value} ${o.text}`).join('\n') !==
      connected.map((id) => `${id} ${agentName(id)}`).join('\n')) {
    const chosen = select.value;
    select.replaceChildren(...connected.map((id) => {
      const option = element('option', '', agentName(id));
      option.value = id;
      return option;
    }));
    if (connected.includes(chosen)) select.value = chosen;
  }
  document.getElementById('no-agents').hidden = agents.size > 0;
}

function lineElement(line) { return element('div', line.stream, line.text); }

// The parts of a run's head, in their order, each a span made once and set as the run changes.
const kRunHeadParts = ['run-id', 'state', 'quiet timing', 'quiet agent', 'quiet project', 'quiet script',
                       'quiet line-count', 'quiet uploads', 'files'];

// A run's state as the page shows it: a killed run is "killed", not an error, and a timed-out run "timed out".
function shownState(view) {
  const err = (view.final || {})['exit-err'] || '';
  if (view.state === 'error' && err === 'signal: killed') return {name: 'killed', words: 'killed'};
  if (view.state === 'timeout') return {name: 'timeout', words: 'timed out'};
  return {name: view.state, words: view.state};
}

function setState(node, view) {
  const state = shownState(view);
  if (node.className !== `state ${state.name}`) node.className = `state ${state.name}`;
  setText(node, state.words);
}

function renderRunHead(run) {
  const v = run.view;
  const head = run.element.querySelector('.run-head');
  if (!head.firstChild) {
    head.append(...kRunHeadParts.map((name) => element(name === 'run-id' ? 'a' : 'span', name)));
    head.firstChild.href = `/runs/${v.serial}`;
    head.firstChild.title = 'The run on a page of its own: every line with its time, the download, the kill';
  }
  const [id, state, time, agent, project, script, count, uploads, files] = head.children;
  setText(id, v['run-id']);
  setState(state, v);
  setText(time, timing(v));
  setText(agent, `agent ${agentName(v['agent-id'])}`);
  setText(project, `project ${v['project-id']}`);
  setText(script, v.job.script_path ? `script ${v.job.script_path}` : '');
  setText(count, `${v['line-count']} lines`);
  setText(uploads, v.uploads ? `uploaded ${v.uploads}×` : 'no upload yet');
  renderFiles(files, v.files);
  const final = run.element.querySelector('.final');
  if (!final.firstChild) final.append(element('strong', 'outcome'), element('span', 'quiet details'));
  const [words, details] = outcome(v.state, v.final || {});
  setText(final.firstChild, words);
  setText(final.lastChild, details.length ? `${words ? ' ' : ''}(${details.join(' · ')})` : '');
}

// How a run ended, written one way: the outcome in words, and then, in brackets, what the words do not say
// already (the exit status of a run that ended by itself, the agent's error). A run that goes on has none.
function outcome(state, final) {
  const err = final['exit-err'] || '';
  const code = final['exit-code'];
  let words = '';
  if (state === 'success') words = 'Succeeded';
  else if (state === 'timeout') words = 'Timed out: the agent killed it';
  else if (state === 'failure') words = 'Did not start';
  else if (state === 'error' && err === 'signal: killed') words = 'Killed';
  else if (state === 'error' && err.startsWith('signal: ')) words = `Ended by a signal (${err.slice(8)})`;
  else if (state === 'error' && err.startsWith('exit status ')) words = `Failed with ${err}`;
  else if (state === 'error') words = 'Failed';
  const details = [];
  const byItself = !err.startsWith('signal: ') && !err.startsWith('exit status ');
  if (words && byItself && typeof code === 'number' && code >= 0) details.push(`exit status ${code}`);
  if (err && byItself) details.push(err);
  if (final.error) details.push(final.error);
  return [words, details];
}

// A time as the page writes every time: the browser's local date and time, with its zone named.
const kClock = new Intl.DateTimeFormat('en-GB', {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  hourCycle: 'h23', timeZoneName: 'short',
});
function clock(milliseconds) {
  const p = Object.fromEntries(kClock.formatToParts(new Date(milliseconds)).map((part) => [part.type, part.value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second} ${p.timeZoneName}`;
}

// When the run started and how long it took, or has taken so far.
function timing(view) {
  if (!view['started-at']) return 'not started';
  const end = view['ended-at'] || Date.now();
  const seconds = Math.max(0, Math.round((end - view['started-at']) / 1000));
  const length = seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  return `started ${clock(view['started-at'])} · ${view['ended-at'] ? 'took' : 'running for'} ${length}`;
}

function renderLines(run) {
  const box = run.element.querySelector('.lines');
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  // Lines are shown in order: a gap (lines still being fetched) holds back the ones after it.
  for (; run.shown < run.lines.length && run.lines[run.shown]; run.shown++) box.append(lineElement(run.lines[run.shown]));
  while (box.childElementCount > kShownLines) box.firstChild.remove();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

async function loadLines(run) {
  const from = Math.max(0, run.view['line-count'] - kShownLines);
  run.shown = Math.max(run.shown, from);
  const answer = await fetch(`/api/run?serial=${run.view.serial}&from=${from}`).then((r) => r.json());
  answer.lines.forEach((line, i) => { if (!run.lines[from + i]) run.lines[from + i] = line; });
  renderLines(run);
}

function upsertRun(view) {
  if (runPage) {
    if (view.serial === runPage.serial) runPage.view = view;
    return;
  }
  let run = runs.get(view.serial);
  if (!run) {
    run = {view, lines: [], shown: 0, element: element('div', 'run')};
    run.element.dataset.serial = view.serial;
    run.element.append(element('div', 'run-head'), element('div', 'lines'), element('div', 'final'));
    runs.set(view.serial, run);
    document.getElementById('runs').prepend(run.element);
    if (view['line-count'] > 0) loadLines(run);
  }
  run.view = view;
  renderRunHead(run);
  document.getElementById('no-runs').hidden = true;
}

function addLine(item) {
  if (runPage) {
    if (item.run !== runPage.serial) return;
    runPage.lines[item.index] = {stream: item.stream, text: item.text, time: item.time};
    if (runPage.view) runPage.view['line-count'] = Math.max(runPage.view['line-count'], item.index + 1);
    return;
  }
  const run = runs.get(item.run);
  if (!run) return;
  run.lines[item.index] = {stream: item.stream, text: item.text};
  run.view['line-count'] = Math.max(run.view['line-count'], item.index + 1);
}

function apply(message) {
  const touched = new Set();
  if (message.type === 'snapshot') {
    agents.clear();
    runs.clear();
    document.getElementById('runs').replaceChildren();
    message.agents.forEach((a) => agents.set(a['agent-id'], a));
    each(message.runs, upsertRun);
  } else if (message.type === 'changes') {
    each(message.items, (item) => {
      if (item.type === 'agent') agents.set(item.agent['agent-id'], item.agent);
      else if (item.type === 'run') upsertRun(item.run);
      else if (item.type === 'line') { addLine(item); touched.add(item.run); }
    });
  }
  renderAgents();
  if (runPage) {
    renderRunPage();
    return;
  }
  each(touched, (serial) => {
    const run = runs.get(serial);
    if (!run) return;
    renderLines(run);
    renderRunHead(run);
  });
}

// The run's page: drawn from the run's view and its lines, all of them, fetched once and then followed.
function renderRunPage() {
  const page = document.querySelector('.run-page');
  const v = runPage.view;
  document.querySelector('#run-page .missing').hidden = Boolean(v);
  page.hidden = !v;
  if (!v) return;
  document.title = `${v['run-id']} · Velto console`;
  setText(page.querySelector('.run-id'), `Run ${v['run-id']}`);
  setState(page.querySelector('.state'), v);
  setText(page.querySelector('.agent'), `agent ${agentName(v['agent-id'])}`);
  setText(page.querySelector('.project'), `project ${v['project-id']}`);
  setText(page.querySelector('.timing'), timing(v));
  setText(page.querySelector('.script'), v.job.script_path ? `script ${v.job.script_path}` : '');
  const [words, details] = outcome(v.state, v.final || {});
  setText(page.querySelector('.final .outcome'), words || (v.state === 'running' ? 'Running' : 'Not started'));
  setText(page.querySelector('.final .details'), details.length ? `(${details.join(' · ')})` : '');
  renderKill(page, v);
  const download = page.querySelector('.download');
  download.href = `/api/run/output?serial=${v.serial}`;
  const files = page.querySelector('.files');
  renderFiles(files, v.files);
  page.querySelector('.no-files').hidden = v.files.length > 0;
  if (!runPage.loaded) {
    runPage.loaded = true;
    fetch(`/api/run?serial=${v.serial}&from=0`).then((r) => r.json()).then((answer) => {
      answer.lines.forEach((line, i) => { if (!runPage.lines[i]) runPage.lines[i] = line; });
      renderRunPage();
    }).catch((error) => console.error(error));
  }
  const body = page.querySelector('.output tbody');
  // In order: a gap (lines still being fetched) holds back the ones after it.
  for (; runPage.shown < runPage.lines.length && runPage.lines[runPage.shown]; runPage.shown++) {
    const line = runPage.lines[runPage.shown];
    const row = element('tr', line.stream);
    const at = Date.parse(line.time || '');
    row.append(element('td', 'time', Number.isNaN(at) ? '–' : clock(at)), element('td', 'text', line.text));
    body.append(row);
  }
  const dropped = v['dropped-lines'] ? `, ${v['dropped-lines']} more dropped` : '';
  setText(page.querySelector('.line-count'), `${v['line-count']} lines${dropped}`);
  page.querySelector('.no-lines').hidden = runPage.shown > 0;
}

// The kill goes to the agent, which ends the run that it started last: the button is on only where that is
// this run, and says why otherwise.
function renderKill(page, v) {
  const button = page.querySelector('.kill-run');
  const note = page.querySelector('.kill-note');
  const agent = agents.get(v['agent-id']);
  const going = v.state === 'running' || v.state === 'sent';
  const latest = agent ? agent['latest-run'] : '';
  button.hidden = !going;
  let why = '';
  if (!going) why = '';
  else if (!agent || !agent.connected) why = 'The agent is not connected.';
  else if (latest !== v['run-id']) {
    why = `The agent kills only the run it started last (${latest}), so this run can't be killed from here.`;
  }
  button.disabled = Boolean(why) || button.dataset.sending === 'yes';
  setText(note, why);
  note.hidden = !why;
}

if (runPage) {
  document.getElementById('overview').hidden = true;
  document.getElementById('run-page').hidden = false;
  const button = document.querySelector('.kill-run');
  button.onclick = () => {
    const v = runPage.view;
    button.dataset.sending = 'yes';
    button.disabled = true;
    call('/api/commands', {'agent-id': v['agent-id'], kill: true, 'run-id': v['run-id']})
      .catch((error) => alert(`${v['run-id']}: ${error.message}`))
      .finally(() => { button.dataset.sending = ''; renderRunPage(); });
  };
}

function connect() {
  const state = document.getElementById('link-state');
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws/console`);
  socket.onopen = () => { state.textContent = 'live'; };
  socket.onmessage = (event) => apply(JSON.parse(event.data));
  socket.onclose = () => {
    state.textContent = 'disconnected, retrying…';
    // A backend that restarted made a new session: this page's login is gone with the old one.
    fetch('/api/agents').then((response) => {
      if (response.status === 401) state.textContent = 'not logged in: open the login address printed by velto-backend';
    }).catch(() => {});
    setTimeout(connect, 1000);
  };
}

document.getElementById('job-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const value = (id) => document.getElementById(id).value;
  const answer = document.getElementById('job-answer');
  answer.textContent = 'sending…';
  call('/api/jobs', {
    'agent-id': value('job-agent'), script_path: value('job-script'), results_path: value('job-results'),
    num_of_results: Number(value('job-count')), project_id: Number(value('job-project')), run_id: value('job-run'),
  }).then((run) => { answer.textContent = `sent ${run['run-id']}`; })
    .catch((error) => { answer.textContent = error.message; });
});

// A form that the browser refuses to send must not go on showing the answer to the previous one.
document.getElementById('job-form').addEventListener('invalid', () => {
  document.getElementById('job-answer').textContent = '';
}, true);

connect();
