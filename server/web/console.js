// The console: a live view of the reference backend's agents and runs. A snapshot arrives when the page
// connects to /ws/console, then batches of changes; a run's earlier lines are fetched from the JSON API.
// Everything shown is set as text, never as markup: agents and jobs decide what these strings hold.
'use strict';

const agents = new Map();  // agent id -> agent view
const runs = new Map();    // serial -> {view, lines: [], element, shown}
const kShownLines = 5000;  // lines kept on the page per run; the API has them all

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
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

function figureCell(className, text, history, index, label) {
  const cell = element('td', className);
  cell.append(element('span', 'figure', text), chart(history || [], index, label));
  return cell;
}

function agentRow(agent) {
  const t = agent.telemetry || {};
  const row = element('tr');
  row.dataset.agentId = agent['agent-id'];
  const enabled = t.enabled !== undefined ? t.enabled : agent.query.enabled === 'true';
  const clientId = t['client-id'] !== undefined ? t['client-id'] : agent.query['client-id'];
  const load = t.load ? [t.load.load1, t.load.load5, t.load.load15].map((n) => n.toFixed(2)).join(' / ') : '–';
  const cells = [
    element('td', 'agent-id', agent['agent-id']),
    element('td', 'client-id', clientId || '–'),
    element('td', `enabled ${enabled ? 'yes' : 'no'}`, enabled ? 'yes' : 'no'),
    element('td', `connected ${agent.connected ? 'yes' : 'no'}`, agent.connected ? 'yes' : 'no'),
    figureCell('cpu', percent((t.cpu_percentage || [])[0]), agent.history, 1, 'CPU busy'),
    figureCell('memory', t.memory ? percent(t.memory.usedPercent) : '–', agent.history, 2, 'Memory used'),
    element('td', 'load', load),
    element('td', 'last-seen', agent['last-seen']),
  ];
  const commands = element('td');
  const box = element('div', 'commands');
  const kill = element('button', 'kill', 'Kill');
  kill.type = 'button';
  kill.onclick = () => command(agent['agent-id'], {kill: true}, kill);
  const toggle = element('button', 'toggle', enabled ? 'Disable' : 'Enable');
  toggle.type = 'button';
  toggle.onclick = () => command(agent['agent-id'], {enabled: !enabled}, toggle);
  const clientInput = element('input', 'client-input');
  clientInput.placeholder = 'client id';
  const setClient = element('button', 'set-client', 'Set client id');
  setClient.type = 'button';
  setClient.onclick = () => command(agent['agent-id'], {'client-id': clientInput.value}, setClient);
  box.append(kill, toggle, clientInput, setClient);
  commands.append(box);
  row.append(...cells, commands);
  return row;
}

// An agent's row, or, when its record can't be drawn, a row that says so: one bad record spoils only its row.
function safeAgentRow(agent) {
  try {
    return agentRow(agent);
  } catch (error) {
    const row = element('tr', 'unreadable');
    row.append(element('td', 'agent-id', String(agent['agent-id'])),
      element('td', 'quiet', `can't be shown: ${error.message}`));
    row.lastChild.colSpan = 8;
    return row;
  }
}

// Runs f for each item, so that one that fails does not keep the others from being drawn.
function each(items, f) {
  for (const item of items) {
    try { f(item); } catch (error) { console.error(error); }
  }
}

function renderAgents() {
  const body = document.querySelector('#agents tbody');
  const select = document.getElementById('job-agent');
  const chosen = select.value;
  body.replaceChildren(...[...agents.values()].map(safeAgentRow));
  select.replaceChildren(...[...agents.values()].filter((a) => a.connected).map((a) => {
    const option = element('option', '', a['agent-id']);
    option.value = a['agent-id'];
    return option;
  }));
  if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  document.getElementById('no-agents').hidden = agents.size > 0;
}

function lineElement(line) { return element('div', line.stream, line.text); }

function renderRunHead(run) {
  const v = run.view;
  const head = run.element.querySelector('.run-head');
  const files = element('span', 'files');
  for (const file of v.files) {
    const link = element('a', '', file.name);
    link.href = file.url;
    link.target = '_blank';
    files.append(link);
  }
  head.replaceChildren(
    element('span', 'run-id', v['run-id']),
    element('span', `state ${v.state}`, v.state),
    element('span', 'quiet timing', timing(v)),
    element('span', 'quiet', `agent ${v['agent-id']}`),
    element('span', 'quiet', `project ${v['project-id']}`),
    element('span', 'quiet', v.job.script_path ? `script ${v.job.script_path}` : ''),
    element('span', 'quiet line-count', `${v['line-count']} lines`),
    element('span', 'quiet uploads', v.uploads ? `uploaded ${v.uploads}×` : 'no upload yet'),
    files);
  const final = run.element.querySelector('.final');
  const f = v.final || {};
  const figures = [];
  if (f['exit-code'] !== undefined) figures.push(`exit code ${f['exit-code']}`);
  if (f['exit-err']) figures.push(f['exit-err']);
  if (f.error) figures.push(f.error);
  const words = outcome(v.state, f);
  const shown = figures.join(' · ');
  final.replaceChildren(...(words ? [element('strong', 'outcome', words)] : []),
                        element('span', 'quiet', words && shown ? ` (${shown})` : shown));
}

// How a run ended, in words.
function outcome(state, final) {
  const err = final['exit-err'] || '';
  if (state === 'success') return 'Succeeded';
  if (state === 'timeout') return 'Timed out: the agent killed it';
  if (state === 'failure') return 'Did not start';
  if (state !== 'error') return '';
  if (err === 'signal: killed') return 'Killed';
  if (err.startsWith('signal: ')) return `Ended by a signal (${err.slice(8)})`;
  if (err.startsWith('exit status ')) return `Failed with exit status ${err.slice(12)}`;
  return 'Failed';
}

// When the run started and how long it took, or has taken so far.
function timing(view) {
  if (!view['started-at']) return 'not started';
  const started = new Date(view['started-at']);
  const end = view['ended-at'] || Date.now();
  const seconds = Math.max(0, Math.round((end - view['started-at']) / 1000));
  const length = seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  return `started ${started.toLocaleTimeString()} · ${view['ended-at'] ? 'took' : 'running for'} ${length}`;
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
  each(touched, (serial) => {
    const run = runs.get(serial);
    if (!run) return;
    renderLines(run);
    renderRunHead(run);
  });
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
