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
    element('td', 'cpu', percent((t.cpu_percentage || [])[0])),
    element('td', 'memory', t.memory ? percent(t.memory.usedPercent) : '–'),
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

function renderAgents() {
  const body = document.querySelector('#agents tbody');
  const select = document.getElementById('job-agent');
  const chosen = select.value;
  body.replaceChildren(...[...agents.values()].map(agentRow));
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
    element('span', 'quiet', `agent ${v['agent-id']}`),
    element('span', 'quiet', `project ${v['project-id']}`),
    element('span', 'quiet', v.job.script_path ? `script ${v.job.script_path}` : ''),
    element('span', 'quiet line-count', `${v['line-count']} lines`),
    element('span', 'quiet uploads', v.uploads ? `uploaded ${v.uploads}×` : 'no upload yet'),
    files);
  const final = run.element.querySelector('.final');
  const f = v.final || {};
  const parts = [];
  if (f['exit-code'] !== undefined) parts.push(`exit code ${f['exit-code']}`);
  if (f['exit-err']) parts.push(f['exit-err']);
  if (f.error) parts.push(f.error);
  final.textContent = parts.join(' · ');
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
    message.runs.forEach(upsertRun);
  } else if (message.type === 'changes') {
    for (const item of message.items) {
      if (item.type === 'agent') agents.set(item.agent['agent-id'], item.agent);
      else if (item.type === 'run') upsertRun(item.run);
      else if (item.type === 'line') { addLine(item); touched.add(item.run); }
    }
  }
  renderAgents();
  for (const serial of touched) {
    const run = runs.get(serial);
    renderLines(run);
    renderRunHead(run);
  }
}

function connect() {
  const state = document.getElementById('link-state');
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws/console`);
  socket.onopen = () => { state.textContent = 'live'; };
  socket.onmessage = (event) => apply(JSON.parse(event.data));
  socket.onclose = () => {
    state.textContent = 'disconnected, retrying…';
    setTimeout(connect, 1000);
  };
}

document.getElementById('job-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const value = (id) => document.getElementById(id).value;
  const answer = document.getElementById('job-answer');
  call('/api/jobs', {
    'agent-id': value('job-agent'), script_path: value('job-script'), results_path: value('job-results'),
    num_of_results: Number(value('job-count')), project_id: Number(value('job-project')), run_id: value('job-run'),
  }).then((run) => { answer.textContent = `sent ${run['run-id']}`; })
    .catch((error) => { answer.textContent = error.message; });
});

connect();
