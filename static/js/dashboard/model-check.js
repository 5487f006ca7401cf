// Checks of a channel's models beside the results panel: "测试全部模型" probes every model of the
// channel's list, at most four at a time, through POST /api/channel/:id/models/test (which
// records nothing in the channel's row), with its progress and a stop button; "测速" runs the
// streaming measurement of one model through POST /api/channel/:id/speed. Each channel checked
// has a section of its own with a table of its models (model, result, time or message, speed),
// kept until the operator closes it.

import { rowsById, state } from './state.js';
import { fetchJson } from './api.js';
import { getModelList } from './channels.js';
import { classLabels } from './heartbeat.js';

const checkConcurrency = 4; // model probes of one check in flight at once
const mostSections = 8; // sections kept; beyond, the oldest one not running goes

// Per channel id: { channelId, section, rows: Map(model key -> row), run, speeds: Set(model key) }.
const checks = new Map();
// Per channel id: the element that holds the channel's section instead of the place beside the
// results panel (the channel's detail view while it is open).
const hosts = new Map();

// The models a check probes: the channel's list as the menu shows it, each once.
export function modelsToCheck(channel) {
    return [...new Set(getModelList(channel.models))];
}

// Probes every model of the channel's list, at most `checkConcurrency` at a time; a check of the
// channel that still runs is only brought into view.
export async function startModelCheck(channelId) {
    const channel = state.channelsById.get(channelId);
    if (!channel) {
        return;
    }
    const models = modelsToCheck(channel);
    const existing = checks.get(channelId);
    if (models.length === 0 || (existing && existing.run && existing.run.running)) {
        existing?.section.querySelector('.model-check-title').focus();
        return;
    }
    if (!confirm(`确定要测试渠道 #${channelId} 的 ${models.length} 个模型吗？`)) {
        return;
    }
    const check = sectionFor(channelId, channel.name);
    const run = { total: models.length, done: 0, succeeded: 0, failed: 0, running: true, stopping: false };
    check.run = run;
    for (const model of models) {
        showProbe(rowFor(check, model), 'waiting', '等待', '');
    }
    showProgress(check);
    check.section.querySelector('.model-check-title').focus();

    let next = 0;
    const worker = async () => {
        while (!run.stopping && next < models.length) {
            const model = models[next++];
            const outcome = await probeModel(check, channelId, model);
            run.done++;
            if (outcome === 'ok') {
                run.succeeded++;
            } else {
                run.failed++;
            }
            showProgress(check);
        }
    };
    const workers = [];
    for (let i = 0; i < Math.min(checkConcurrency, models.length); i++) {
        workers.push(worker());
    }
    await Promise.all(workers);
    run.running = false;
    for (const row of check.rows.values()) {
        if (row.dataset.probe === 'waiting') {
            showProbe(row, 'skipped', '未测试', '');
        }
    }
    showProgress(check);
}

// Starts no further probe of the channel's check; those in flight finish.
export function stopModelCheck(channelId) {
    const check = checks.get(channelId);
    if (check && check.run && check.run.running) {
        check.run.stopping = true;
        showProgress(check);
    }
}

// Closes the channel's section (a check that runs is stopped first) and returns the focus to the
// channel's model button.
export function closeModelCheck(channelId) {
    const check = checks.get(channelId);
    if (!check) {
        return;
    }
    stopModelCheck(channelId);
    check.section.remove();
    checks.delete(channelId);
    const container = document.getElementById('modelChecks');
    if (container && checks.size === 0) {
        container.hidden = true;
    }
    const button = rowsById.get(channelId)?.querySelector('.model-btn');
    if (button && button.isConnected) {
        button.focus();
    }
}

// Runs the streaming measurement of one model (undefined: the server's choice) and shows its
// result in the model's row; one measurement per model of a channel at a time.
export async function measureSpeed(channelId, model) {
    const channel = state.channelsById.get(channelId);
    if (!channel) {
        return;
    }
    const check = sectionFor(channelId, channel.name);
    const key = model ?? '';
    if (check.speeds.has(key)) {
        return;
    }
    check.speeds.add(key);
    const row = rowFor(check, model);
    showSpeed(row, 'running', '测速中...');
    const query = model === undefined ? '' : `?model=${encodeURIComponent(model)}`;
    try {
        const result = await postForJson(`/api/channel/${channelId}/speed${query}`, '此服务未提供测速');
        const data = result.data && typeof result.data === 'object' ? result.data : {};
        if (typeof data.model === 'string' && model === undefined) {
            row.cells[0].title = `默认: ${data.model}`;
        }
        if (result.success === true) {
            showSpeed(row, 'ok', speedText(data));
        } else {
            showSpeed(row, 'failed', failureText(data.class, result.message));
        }
    } catch (error) {
        showSpeed(row, 'failed', error.message);
    } finally {
        check.speeds.delete(key);
    }
}

// One model's probe; resolves to its class ("ok" on success, else the class or "other").
async function probeModel(check, channelId, model) {
    const row = rowFor(check, model);
    showProbe(row, 'running', '测试中...', '');
    let result;
    try {
        result = await postForJson(`/api/channel/${channelId}/models/test?model=${encodeURIComponent(model)}`);
    } catch (error) {
        showProbe(row, 'failed', '失败', error.message);
        return 'other';
    }
    const failureClass = typeof result.data?.class === 'string' ? result.data.class : '';
    const seconds = typeof result.time === 'number' ? result.time : 0;
    if (result.success === true) {
        showProbe(row, 'ok', '成功', `${seconds.toFixed(2)}s`);
        return 'ok';
    }
    const timeText = seconds > 0 ? ` (${seconds.toFixed(2)}s)` : '';
    showProbe(row, 'failed', classLabels[failureClass] ?? '失败', (result.message ?? '') + timeText);
    return failureClass || 'other';
}

// POSTs without a body and reads the answer as a JSON object; throws an Error whose message is
// what the operator is shown: `missing` when the route is not there, else "网络错误: …".
async function postForJson(url, missing) {
    let response;
    try {
        response = await fetch(url, { method: 'POST' });
    } catch (error) {
        throw new Error('网络错误: ' + error.message);
    }
    try {
        const result = await response.json();
        if (result === null || typeof result !== 'object') {
            throw new TypeError('answer is not a JSON object');
        }
        return result;
    } catch (error) {
        if (missing && response.status === 404) {
            throw new Error(missing);
        }
        throw new Error('网络错误: ' + error.message);
    }
}

function speedText(data) {
    const parts = [];
    if (typeof data.ttft_ms === 'number') {
        parts.push(`首字 ${(data.ttft_ms / 1000).toFixed(2)}s`);
    }
    if (typeof data.tokens_per_second === 'number') {
        parts.push(`${data.tokens_per_second.toFixed(1)} tok/s`);
    }
    if (typeof data.output_tokens === 'number') {
        parts.push(`${data.tokens_estimated === true ? '约 ' : ''}${data.output_tokens} tokens`);
    }
    if (typeof data.total_ms === 'number') {
        parts.push(`共 ${(data.total_ms / 1000).toFixed(2)}s`);
    }
    return parts.length > 0 ? parts.join(' · ') : '成功';
}

function failureText(failureClass, message) {
    const label = classLabels[failureClass];
    const text = typeof message === 'string' && message !== '' ? message : '测速失败';
    return label ? `${label}：${text}` : text;
}

// The channel's section, made (at the top) when it has none.
function sectionFor(channelId, channelName) {
    const kept = checks.get(channelId);
    if (kept) {
        return kept;
    }
    const container = hosts.get(channelId) ?? checksContainer();
    const section = document.createElement('section');
    section.className = 'model-check';
    section.dataset.channelId = String(channelId);
    const titleId = `model-check-title-${channelId}`;
    section.setAttribute('aria-labelledby', titleId);

    const header = document.createElement('div');
    header.className = 'model-check-header';
    const title = document.createElement('h4');
    title.id = titleId;
    title.className = 'model-check-title';
    title.tabIndex = -1;
    title.textContent = `模型测试 · 渠道 #${channelId}${channelName ? ` - ${channelName}` : ''}`;
    const progress = document.createElement('span');
    progress.className = 'model-check-progress';
    progress.setAttribute('role', 'status');
    const stop = document.createElement('button');
    stop.type = 'button';
    stop.className = 'btn-tool btn-tool-disable model-check-stop';
    stop.dataset.action = 'stopModelCheck';
    stop.textContent = '停止';
    stop.hidden = true;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-tool btn-tool-plain model-check-close';
    close.dataset.action = 'closeModelCheck';
    close.textContent = '关闭';
    close.setAttribute('aria-label', `关闭渠道 #${channelId} 的模型测试`);
    header.append(title, progress, stop, close);

    const table = document.createElement('table');
    table.className = 'model-check-table';
    table.innerHTML =
        '<thead><tr><th scope="col">模型</th><th scope="col">结果</th><th scope="col">用时 / 信息</th>' +
        '<th scope="col">测速</th></tr></thead><tbody></tbody>';
    section.append(header, table);
    container.insertBefore(section, container.firstChild);
    container.hidden = false;

    const check = { channelId, section, rows: new Map(), run: null, speeds: new Set() };
    checks.set(channelId, check);
    dropOldSections();
    return check;
}

function dropOldSections() {
    if (checks.size <= mostSections) {
        return;
    }
    for (const [id, check] of checks) {
        if (!(check.run && check.run.running) && check.speeds.size === 0) {
            check.section.remove();
            checks.delete(id);
            return;
        }
    }
}

function checksContainer() {
    let container = document.getElementById('modelChecks');
    if (!container) {
        container = document.createElement('div');
        container.id = 'modelChecks';
        container.className = 'model-checks';
        const panel = document.querySelector('.right-panel');
        panel.insertBefore(container, panel.querySelector('.test-results-header'));
    }
    return container;
}

// The model's row in the section's table (undefined: the server's choice), made in list order.
function rowFor(check, model) {
    const key = model ?? '';
    let row = check.rows.get(key);
    if (!row) {
        row = document.createElement('tr');
        row.className = 'model-check-row';
        if (model !== undefined) {
            row.dataset.model = model;
        }
        for (let i = 0; i < 4; i++) {
            row.appendChild(document.createElement('td'));
        }
        row.cells[0].textContent = model ?? '默认';
        check.section.querySelector('tbody').appendChild(row);
        check.rows.set(key, row);
    }
    return row;
}

// `state`: waiting, running, ok, failed or skipped.
function showProbe(row, probeState, label, detail) {
    row.dataset.probe = probeState;
    row.cells[1].textContent = label;
    row.cells[1].className = `model-check-result ${probeState}`;
    row.cells[2].textContent = detail;
    row.cells[2].title = detail;
}

// `state`: running, ok or failed.
function showSpeed(row, speedState, text) {
    row.dataset.speed = speedState;
    row.cells[3].textContent = text;
    row.cells[3].title = text;
    row.cells[3].className = `model-check-speed ${speedState}`;
}

function showProgress(check) {
    const run = check.run;
    if (!run) {
        return;
    }
    let stage = '测试中';
    if (!run.running) {
        stage = run.done === run.total ? '完成' : '已停止';
    } else if (run.stopping) {
        stage = '正在停止';
    }
    check.section.querySelector('.model-check-progress').textContent =
        `${stage} ${run.done} / ${run.total} · 成功 ${run.succeeded} · 失败 ${run.failed}`;
    const stop = check.section.querySelector('.model-check-stop');
    stop.hidden = !run.running;
    stop.disabled = run.stopping;
}

// Puts the channel's section (now and when it is made) into `host`, or with null back beside the
// results panel.
export function hostModelCheck(channelId, host) {
    if (host) {
        hosts.set(channelId, host);
    } else {
        hosts.delete(channelId);
    }
    const check = checks.get(channelId);
    if (check) {
        const container = host ?? checksContainer();
        container.insertBefore(check.section, container.firstChild);
    }
    const beside = document.getElementById('modelChecks');
    if (beside) {
        beside.hidden = beside.children.length === 0;
    }
}

// The channel id of the section that holds `element`.
export function sectionChannelId(element) {
    return Number(element.closest('.model-check').dataset.channelId);
}
