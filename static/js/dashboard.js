// Dashboard: channel table with tag groups and tab filter, counters, status changes, probes with
// a results panel, and sign-out. Functions are global because the page's buttons and the rendered
// rows call them from inline click handlers.
//
// For a fleet of thousands of channels it adds: a search box and a sort choice combined with the
// tabs; row selection with bulk enable, disable and test; batch probes (at most four at a time)
// with a progress bar; a model choice per channel; a heartbeat strip of recent probe results per
// row; an automatic refresh. Rows are made once per channel and reused: a tab switch, a search
// or a refresh moves the existing rows in and out of the table body instead of rebuilding it, and
// a large change is applied in slices so that the page never freezes for long.

// Channel records as the last successful list load returned them, in the server's order.
let channels = [];
// Ids of the channels whose probe is in flight.
const testingChannels = new Set();
// Active filter: "all", "enabled", "disabled" or "auto-disabled".
let currentTab = 'enabled';

// Tags derived from channel names: `prefix` is matched anywhere in the lower-cased name.
const tagRules = [
    { prefix: 'qaf', tag: '松', color: '#ff6b6b' },
    { prefix: 'kje', tag: '兰', color: '#4ecdc4' },
    { prefix: 'fyx', tag: '梅花', color: '#45b7d1' },
    { prefix: 'jeq', tag: '桂', color: '#96ceb4' },
    { prefix: 'qj', tag: '荷', color: '#ffeaa7' },
    { prefix: 'xv', tag: '杏', color: '#dfe6e9' },
    { prefix: 'kvoa', tag: '桃', color: '#a29bfe' },
    { prefix: 'kvoe', tag: '桃', color: '#a29bfe' },
    { prefix: 'pro', tag: 'PRO', color: '#fd79a8' },
    { prefix: 'team', tag: 'TEAM', color: '#fdcb6e' }
];

const untaggedLabel = '其他';
const untaggedColor = '#95a5a6';
const maxTestResults = 50;

// Fleet-scale settings.
const batchConcurrency = 4; // probes of one batch in flight at once
const bulkStatusLimit = 1000; // ids per bulk status request
const historyTicks = 60; // ticks in a heartbeat strip
const historyMessageBytes = 120; // a failure message as the history keeps it
// How a view change puts rows into the table: the first rendering of the list at most this many
// at once; a later change at most this many rows or milliseconds at once, then the rest in
// slices of at most this many rows or milliseconds per frame.
const firstRenderingRows = 15000;
const firstSliceRows = 300;
const firstSliceMilliseconds = 60;
const sliceRows = 1500;
const sliceMilliseconds = 60;
const defaultProbeModel = 'gpt-4o-mini';

// The records of `channels` by id.
let channelsById = new Map();
// Per record: its tags, primary tag, model list and the lower-cased text the search looks in.
let channelInfo = new WeakMap();
// The search box's text, trimmed and lower-cased; empty shows everything.
let searchText = '';
// "group" (by tag, the default), "response", "tested" or "id".
let sortMode = 'group';
// Ids of the selected channels.
const selectedChannels = new Set();
// Model chosen for a channel's probes; a channel without an entry uses the server's choice.
const chosenModels = new Map();
// Promise of the outcome ("success" or "error") of each probe in flight, by channel id.
const probesInFlight = new Map();
// Recent probe results by channel id, oldest first: [unix seconds, 1 or 0, ms, message].
// null while the server offers no history.
let channelHistory = null;
let historyVersion = 0;
// The batch probe that runs or ran last.
let batchRun = null;
let bulkStatusBusy = false;
let autoRefreshTimer = 0;
let autoRefreshBusy = false;

// Table rows made so far, by channel id; a row stays while its channel is in the list.
const rowsById = new Map();
// Group header rows by label, and the placeholder row of an empty view.
const groupRows = new Map();
let emptyRow = null;
// The channels of the current view in table order, and its groups by label.
let shownChannels = [];
let shownGroups = new Map();
// Rows whose content is being drawn (near the viewport), for strip and clock updates.
const drawnRows = new Set();
// Bumped by each table update, so that a slice of an older one stops.
let renderJob = 0;
// Whether the table has shown a loaded list yet.
let listRendered = false;

document.addEventListener('DOMContentLoaded', function () {
    setUpFleetControls();
    loadChannels();
});

// Fetches a URL and reads the answer as a JSON object; throws when the request fails or the
// answer is not a JSON object (for example the sign-in page after the session has ended).
async function fetchJson(url, options) {
    const response = await fetch(url, options);
    const result = await response.json();
    if (result === null || typeof result !== 'object') {
        throw new TypeError('answer is not a JSON object');
    }
    return result;
}

// The channel list and the probe history can be megabytes of JSON: a worker fetches and parses
// them, and hands the data over in parts (static/js/dashboard-worker.js). Where no worker can
// run, they are read here as any other answer.
let answerWorker = null;
const answerRequests = new Map();
let answerRequestId = 0;

// Resolves to the answer object of a GET, or throws as fetchJson does.
function fetchLargeJson(url) {
    if (answerWorker === null) {
        try {
            answerWorker = new Worker('/static/js/dashboard-worker.js');
            answerWorker.onmessage = onWorkerAnswer;
            answerWorker.onerror = onWorkerFailure;
        } catch (error) {
            answerWorker = false;
        }
    }
    if (answerWorker === false) {
        return fetchJson(url);
    }
    return new Promise((resolve, reject) => {
        const id = ++answerRequestId;
        answerRequests.set(id, { url: url, resolve: resolve, reject: reject, parts: [] });
        answerWorker.postMessage({ id: id, url: url });
    });
}

function onWorkerAnswer(event) {
    const message = event.data;
    const request = answerRequests.get(message.id);
    if (!request) {
        return;
    }
    if (!message.done) {
        request.parts.push(message.part);
        return;
    }
    answerRequests.delete(message.id);
    if (message.error !== undefined) {
        request.reject(new TypeError(message.error));
        return;
    }
    const answer = message.answer;
    if (message.kind === 'array') {
        answer.data = request.parts.flat();
    } else if (message.kind === 'object') {
        answer.data = Object.fromEntries(request.parts.flat());
    }
    request.resolve(answer);
}

// The worker could not start: from now on, and for the requests it had, read answers here.
function onWorkerFailure(event) {
    event.preventDefault();
    answerWorker.terminate();
    answerWorker = false;
    for (const request of answerRequests.values()) {
        fetchJson(request.url).then(request.resolve, request.reject);
    }
    answerRequests.clear();
}

// Tag rules matching a channel name, one per label, in table order.
function getChannelTags(name) {
    if (!name) {
        return [];
    }
    const lowerName = String(name).toLowerCase();
    const kept = [];
    for (const rule of tagRules) {
        if (lowerName.includes(rule.prefix) && !kept.some((k) => k.tag === rule.tag)) {
            kept.push(rule);
        }
    }
    return kept;
}

function primaryOf(tags) {
    if (tags.length === 0) {
        return null;
    }
    const named = tags.find((t) => t.tag !== 'PRO' && t.tag !== 'TEAM');
    return named || tags[0];
}

// The tag a channel is grouped under: the first that is neither PRO nor TEAM, else the first.
function getPrimaryTag(name) {
    return primaryOf(getChannelTags(name));
}

// The model names of a channel's comma-separated list: trimmed, empty entries dropped.
function getModelList(models) {
    if (!models) {
        return [];
    }
    return String(models)
        .replace(/^,+|,+$/g, '')
        .split(',')
        .map((m) => m.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, ''))
        .filter((m) => m !== '');
}

// The model a probe asks for when none is chosen: the test model, else the first of the list.
function defaultModelOf(channel) {
    if (channel.test_model) {
        return channel.test_model;
    }
    return getModelList(channel.models)[0] ?? defaultProbeModel;
}

function infoOf(channel) {
    let info = channelInfo.get(channel);
    if (!info) {
        const tags = getChannelTags(channel.name);
        info = { tags: tags, primary: primaryOf(tags), search: null };
        channelInfo.set(channel, info);
    }
    return info;
}

// The lower-cased text the search box looks in: id, name, tags, models and base URL.
function searchTextOf(channel) {
    const info = infoOf(channel);
    info.search ??= [
        channel.id,
        channel.name ?? '',
        info.tags.map((t) => t.tag).join(' '),
        channel.models ?? '',
        channel.test_model ?? '',
        channel.base_url ?? ''
    ]
        .join('\n')
        .toLowerCase();
    return info.search;
}

// Loads the channel list; the table keeps its content until a successful answer arrives.
// `quiet` (the automatic refresh) reports a failure beside its switch instead of an alert.
async function loadChannels(quiet = false) {
    const report = quiet ? showAutoRefreshError : showError;
    let result;
    try {
        // Before the first rendering nothing else runs on the page: reading the list here is
        // quickest. Later loads go through the worker, so that the page stays responsive.
        result = listRendered ? await fetchLargeJson('/api/channels') : await fetchJson('/api/channels');
    } catch (error) {
        report('网络错误: ' + error.message);
        return;
    }
    if (result.success === true) {
        channels = Array.isArray(result.data) ? result.data : [];
        indexChannels();
        renderChannels();
        updateStats();
        if (quiet) {
            showAutoRefreshError('');
        }
    } else {
        report('加载渠道列表失败: ' + (result.message ?? ''));
        return;
    }
    // The strips come after the table: their answer can be large, and the rows matter first.
    await applyHistory(await fetchHistory());
}

function refreshChannels() {
    loadChannels();
}

// Rebuilds the lookups after a list load; forgets rows, choices and selections of channels that
// are no longer in the list.
function indexChannels() {
    channelsById = new Map();
    for (const channel of channels) {
        channelsById.set(channel.id, channel);
    }
    channelInfo = new WeakMap();
    for (const [id, row] of rowsById) {
        if (!channelsById.has(id)) {
            row.remove();
            drawnRows.delete(row);
            rowsById.delete(id);
        }
    }
    for (const id of selectedChannels) {
        if (!channelsById.has(id)) {
            selectedChannels.delete(id);
        }
    }
    for (const id of chosenModels.keys()) {
        if (!channelsById.has(id)) {
            chosenModels.delete(id);
        }
    }
    const widest = channels.reduce((w, c) => Math.max(w, String(c.id).length), 1);
    document.getElementById('channelTable').style.setProperty('--id-digits', widest);
}

// Channels shown under the active tab and the search, in list order.
function filterChannels() {
    let list;
    switch (currentTab) {
        case 'enabled':
            list = channels.filter((c) => c.status === 1);
            break;
        case 'disabled':
            list = channels.filter((c) => c.status === 2);
            break;
        case 'auto-disabled':
            list = channels.filter((c) => c.status === 3);
            break;
        default:
            list = channels.slice();
    }
    if (searchText !== '') {
        list = list.filter((c) => searchTextOf(c).includes(searchText));
    }
    return list;
}

// Splits channels by the label of their primary tag; channels without a tag go to `untagged`.
function groupChannelsByTag(list) {
    const groups = new Map();
    const untagged = [];
    for (const channel of list) {
        const primary = infoOf(channel).primary;
        if (!primary) {
            untagged.push(channel);
            continue;
        }
        if (!groups.has(primary.tag)) {
            groups.set(primary.tag, { color: primary.color, channels: [] });
        }
        groups.get(primary.tag).channels.push(channel);
    }
    return { groups: groups, untagged: untagged };
}

// A flat order for the sort choices other than grouping; ties keep the list order.
function sortChannels(list) {
    const measured = (c) => (typeof c.response_time === 'number' && c.response_time > 0 ? c.response_time : Infinity);
    const tested = (c) => (typeof c.test_time === 'number' ? c.test_time : 0);
    const sorted = list.slice();
    switch (sortMode) {
        case 'response':
            sorted.sort((a, b) => (measured(a) === measured(b) ? 0 : measured(a) < measured(b) ? -1 : 1));
            break;
        case 'tested':
            sorted.sort((a, b) => tested(b) - tested(a));
            break;
        case 'id':
            sorted.sort((a, b) => a.id - b.id);
            break;
    }
    return sorted;
}

function renderGroupHeader(label, color, count) {
    return (
        '<tr class="group-header"><td colspan="5">' +
        `<input type="checkbox" class="group-check" aria-label="选择分组 ${escapeAttribute(label)}">` +
        `<span class="group-tag" style="background-color: ${color}">${escapeHtml(label)}</span>` +
        `<span class="group-count">(${count}个渠道)</span>` +
        '</td></tr>'
    );
}

// Puts the filtered channels into the table body, grouped by tag or in the chosen order. Rows
// already made are reused; the rows of probes in flight show their probe button released, as a
// table built anew would.
function renderChannels() {
    const filtered = filterChannels();
    const items = [];
    shownGroups = new Map();
    if (filtered.length === 0) {
        shownChannels = [];
        items.push(placeholderRow());
    } else if (sortMode === 'group') {
        const { groups, untagged } = groupChannelsByTag(filtered);
        const ordered = Array.from(groups.keys())
            .sort()
            .map((label) => ({ label: label, ...groups.get(label) }));
        if (untagged.length > 0) {
            ordered.push({ label: untaggedLabel, color: untaggedColor, channels: untagged });
        }
        shownChannels = [];
        for (const group of ordered) {
            items.push(groupRow(group));
            shownGroups.set(group.label, group);
            for (const channel of group.channels) {
                items.push(channel);
                shownChannels.push(channel);
            }
        }
    } else {
        shownChannels = sortChannels(filtered);
        for (const channel of shownChannels) {
            items.push(channel);
        }
    }

    for (const id of testingChannels) {
        const button = rowsById.get(id)?.querySelector('.btn-test');
        if (button) {
            button.disabled = false;
            button.textContent = '测试';
        }
    }
    placeRows(items);
    updateViewStatus();
}

function placeholderRow() {
    if (!emptyRow) {
        emptyRow = rowFromHtml('<tr><td colspan="5" class="loading">暂无渠道数据</td></tr>');
    }
    return emptyRow;
}

function groupRow(group) {
    let row = groupRows.get(group.label);
    if (!row) {
        row = rowFromHtml(renderGroupHeader(group.label, group.color, group.channels.length));
        row.dataset.group = group.label;
        groupRows.set(group.label, row);
    } else {
        row.querySelector('.group-count').textContent = `(${group.channels.length}个渠道)`;
    }
    return row;
}

function rowFromHtml(html) {
    const template = document.createElement('template');
    template.innerHTML = html;
    return template.content.firstElementChild;
}

// Makes the table body hold `items` (rows, or channels whose rows are made as needed) in order.
// Rows that leave are removed at once. The first rendering of the list puts every row in at once
// (the quickest way to a full table). Later changes go from the top a slice per frame, each slice
// bounded in rows and in time, so that the top of the table is right after the first frame and
// no task is long; a newer change stops an older one.
function placeRows(items) {
    const job = ++renderJob;
    const tbody = document.getElementById('channelTableBody');
    const firstRendering = !listRendered;
    listRendered = true;
    const wanted = new Set();
    for (const item of items) {
        const row = item instanceof Element ? item : rowsById.get(item.id);
        if (row) {
            wanted.add(row);
        }
    }
    for (let node = tbody.firstChild; node; ) {
        const next = node.nextSibling;
        if (!wanted.has(node)) {
            node.remove();
        }
        node = next;
    }

    let index = 0;
    let cursor = tbody.firstElementChild;
    const slice = (rowLimit, timeLimit) => {
        if (job !== renderJob) {
            return;
        }
        const start = performance.now();
        let placed = 0;
        let pending = null;
        while (index < items.length && placed < rowLimit) {
            if (index % 64 === 0 && performance.now() - start > timeLimit) {
                break;
            }
            const item = items[index];
            let row = item;
            if (!(item instanceof Element)) {
                const kept = rowsById.get(item.id);
                row = kept ? syncRow(kept, item) : makeRow(item);
            }
            if (row === cursor) {
                if (pending) {
                    tbody.insertBefore(pending, cursor);
                    pending = null;
                }
                cursor = cursor.nextElementSibling;
            } else {
                pending ??= document.createDocumentFragment();
                pending.appendChild(row);
                placed++;
            }
            index++;
        }
        if (pending) {
            tbody.insertBefore(pending, cursor);
        }
        if (index < items.length) {
            afterNextFrame(() => slice(sliceRows, sliceMilliseconds));
            return;
        }
        while (cursor) {
            const next = cursor.nextElementSibling;
            cursor.remove();
            cursor = next;
        }
    };
    if (firstRendering) {
        slice(firstRenderingRows, Infinity);
    } else {
        slice(firstSliceRows, firstSliceMilliseconds);
    }
}

// Runs `task` once the browser has drawn a frame (at once in a hidden tab, which draws none). A
// message posted from the frame's callback is handled right after the frame; a timer could wait
// behind the many small tasks that the rendering of new rows posts.
function afterNextFrame(task) {
    if (document.hidden) {
        setTimeout(task, 0);
        return;
    }
    requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => task();
        channel.port2.postMessage(null);
    });
}

// A row is a copy of a prototype row (one per kind of status, made from renderChannelRow's
// markup) with the channel's values filled in: much cheaper than parsing markup for each row.
const rowPrototypes = new Map();
const tagBadges = new Map();

function buildRow(channel) {
    const kind = [1, 2, 3].includes(channel.status) ? channel.status : 0;
    let prototype = rowPrototypes.get(kind);
    if (!prototype) {
        prototype = rowFromHtml(renderChannelRow({ id: 0, name: 'x', status: kind, response_time: 0 }));
        rowPrototypes.set(kind, prototype);
    }
    const id = channel.id;
    const row = prototype.cloneNode(true);
    row.id = `channel-row-${id}`;
    const idCell = row.firstChild;
    const nameCell = idCell.nextSibling;
    const timeCell = nameCell.nextSibling.nextSibling;
    const box = idCell.firstChild;
    box.setAttribute('aria-label', `选择渠道 #${id}`);
    if (selectedChannels.has(id)) {
        box.checked = true;
    }
    idCell.lastChild.data = String(id);
    nameCell.firstChild.data = channel.name ? String(channel.name) : '未命名';
    for (const rule of infoOf(channel).tags) {
        let badge = tagBadges.get(rule);
        if (!badge) {
            badge = rowFromHtml(
                `<span class="channel-tag" style="background-color: ${rule.color}">${escapeHtml(rule.tag)}</span>`
            );
            tagBadges.set(rule, badge);
        }
        nameCell.appendChild(badge.cloneNode(true));
    }
    timeCell.firstChild.data = responseTimeText(channel);
    const statusButton = timeCell.nextSibling.firstChild.firstChild;
    const testButton = statusButton.nextSibling;
    statusButton.setAttribute('onclick', `toggleStatus(${id}, ${channel.status === 1 ? 2 : 1})`);
    testButton.id = `test-btn-${id}`;
    testButton.setAttribute('onclick', `testChannel(${id})`);
    if (chosenModels.has(id)) {
        showModelChoice(testButton.nextSibling, chosenModels.get(id));
    }
    return row;
}

function makeRow(channel) {
    const row = buildRow(channel);
    row.drawn = rowSnapshot(channel);
    rowsById.set(channel.id, row);
    return row;
}

// What a row shows of its channel; a row whose snapshot differs from the record is redrawn.
function rowSnapshot(channel) {
    return {
        record: channel,
        name: channel.name,
        status: channel.status,
        responseTime: channel.response_time,
        testTime: channel.test_time,
        selected: selectedChannels.has(channel.id),
        model: chosenModels.get(channel.id)
    };
}

// Brings a reused row up to date with its channel record.
function syncRow(row, channel) {
    const drawn = row.drawn;
    if (drawn.name !== channel.name || drawn.status !== channel.status || drawn.model !== chosenModels.get(channel.id)) {
        row.replaceChildren(...buildRow(channel).childNodes);
        row.drawn = rowSnapshot(channel);
        row.stripVersion = undefined;
        if (drawnRows.has(row)) {
            drawStrip(row);
        }
        return row;
    }
    if (drawn.responseTime !== channel.response_time) {
        row.cells[3].textContent = responseTimeText(channel);
        drawn.responseTime = channel.response_time;
    }
    if (drawn.testTime !== channel.test_time || drawn.record !== channel) {
        drawn.testTime = channel.test_time;
        drawn.record = channel;
        row.stripVersion = undefined;
        if (drawnRows.has(row)) {
            drawStrip(row);
        }
    }
    const selected = selectedChannels.has(channel.id);
    if (drawn.selected !== selected) {
        row.cells[0].firstElementChild.checked = selected;
        drawn.selected = selected;
    }
    return row;
}

function responseTimeText(channel) {
    return typeof channel.response_time === 'number' && channel.response_time !== 0
        ? `${channel.response_time}ms`
        : '-';
}

function renderChannelRow(channel) {
    const name = channel.name ? escapeHtml(channel.name) : '未命名';
    const tags = infoOf(channel)
        .tags.map((t) => `<span class="channel-tag" style="background-color: ${t.color}">${escapeHtml(t.tag)}</span>`)
        .join('');
    const checked = selectedChannels.has(channel.id) ? ' checked' : '';
    return (
        `<tr id="channel-row-${channel.id}" class="channel-row">` +
        `<td><input type="checkbox" class="row-check" aria-label="选择渠道 #${channel.id}"${checked}>${channel.id}</td>` +
        `<td>${name}${tags}</td>` +
        `<td>${getStatusBadge(channel.status)}</td>` +
        `<td>${responseTimeText(channel)}</td>` +
        '<td><div class="action-buttons">' +
        getStatusButton(channel) +
        `<button class="btn-small btn-test" id="test-btn-${channel.id}" onclick="testChannel(${channel.id})">测试</button>` +
        modelButton(channel) +
        '</div></td>' +
        '</tr>'
    );
}

// The menu button of the model choice; aria-expanded is set only while its menu is open.
function modelButton(channel) {
    const model = chosenModels.get(channel.id);
    const label = escapeAttribute(`测试模型: ${model ?? '默认'}`);
    const chosen = model === undefined ? '' : ` chosen" title="${label}`;
    return `<button type="button" class="model-btn${chosen}" aria-haspopup="menu" aria-label="${label}"></button>`;
}

function getStatusBadge(status) {
    switch (status) {
        case 1:
            return '<span class="status-badge status-enabled">已启用</span>';
        case 2:
            return '<span class="status-badge status-disabled">已禁用</span>';
        case 3:
            return '<span class="status-badge status-auto-disabled">自动禁用</span>';
        default:
            return '<span class="status-badge">未知</span>';
    }
}

// Disable for an enabled channel, enable for every other status.
function getStatusButton(channel) {
    if (channel.status === 1) {
        return `<button class="btn-small btn-disable" onclick="toggleStatus(${channel.id}, 2)">禁用</button>`;
    }
    return `<button class="btn-small btn-enable" onclick="toggleStatus(${channel.id}, 1)">启用</button>`;
}

// Called from a tab's click handler: the clicked tab is taken from the click event.
function switchTab(tab) {
    currentTab = tab;
    const clicked = window.event && window.event.target instanceof Element
        ? window.event.target.closest('.tab-btn')
        : null;
    document.querySelectorAll('.tab-btn').forEach((btn) => btn.classList.remove('active'));
    if (clicked) {
        clicked.classList.add('active');
    }
    renderChannels();
}

// Asks for confirmation, then sets a channel's status to 1 (enabled) or 2 (disabled).
async function toggleStatus(channelId, newStatus) {
    const action = newStatus === 1 ? '启用' : '禁用';
    if (!confirm(`确定要${action}该渠道吗？`)) {
        return;
    }

    let result;
    try {
        result = await fetchJson(`/api/channel/${channelId}/status`, {
            method: 'PUT',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ status: newStatus })
        });
    } catch (error) {
        showError('操作失败: ' + error.message);
        return;
    }

    if (result.success === true) {
        const channel = channelsById.get(channelId);
        if (channel) {
            channel.status = newStatus;
        }
        renderChannels();
        updateStats();
        showSuccess(result.message);
    } else {
        showError(result.message ?? '');
    }
}

// Probes a channel's upstream; at most one probe per channel is in flight, so a call for a
// channel whose probe runs does nothing.
async function testChannel(channelId) {
    if (testingChannels.has(channelId)) {
        return;
    }
    await probeChannel(channelId);
}

// Starts the channel's probe unless one is in flight; resolves to the outcome of the probe that
// runs for it ("success" or "error"), or null when the channel is not in the list.
function probeChannel(channelId) {
    if (testingChannels.has(channelId)) {
        return probesInFlight.get(channelId);
    }
    const channel = channelsById.get(channelId);
    if (!channel) {
        return Promise.resolve(null);
    }
    const probe = runProbe(channelId, channel);
    probesInFlight.set(channelId, probe);
    return probe;
}

async function runProbe(channelId, channel) {
    testingChannels.add(channelId);
    const button = document.getElementById(`test-btn-${channelId}`);
    if (button) {
        button.disabled = true;
        button.textContent = '测试中...';
    }
    const model = chosenModels.get(channelId);
    addTestResult(channelId, channel.name, 'testing', '正在测试...', 0, model);

    const query = model === undefined ? '' : `?model=${encodeURIComponent(model)}`;
    try {
        let result;
        try {
            result = await fetchJson(`/api/channel/${channelId}/test${query}`);
        } catch (error) {
            addTestResult(channelId, channel.name, 'error', '网络错误: ' + error.message, 0, model);
            return 'error';
        }

        const seconds = typeof result.time === 'number' ? result.time : 0;
        if (result.success === true) {
            channel.response_time = Math.round(seconds * 1000);
            channel.test_time = Math.floor(Date.now() / 1000);
            addTestResult(channelId, channel.name, 'success', '测试成功', seconds, model);
            const row = document.getElementById(`channel-row-${channelId}`);
            if (row && row.cells.length > 3) {
                row.cells[3].textContent = `${channel.response_time}ms`;
            }
            const kept = rowsById.get(channelId);
            if (kept) {
                // Written directly; the next table update shows the record's value again.
                kept.drawn.responseTime = undefined;
            }
            recordProbe(channelId, true, channel.response_time, '');
            if (kept && drawnRows.has(kept)) {
                drawStrip(kept);
            }
            return 'success';
        }
        addTestResult(channelId, channel.name, 'error', result.message, seconds, model);
        recordProbe(channelId, false, Math.round(seconds * 1000), result.message);
        return 'error';
    } finally {
        testingChannels.delete(channelId);
        probesInFlight.delete(channelId);
        if (button) {
            button.disabled = false;
            button.textContent = '测试';
        }
    }
}

// Puts a results entry for the channel at the top of the panel, replacing the channel's previous
// entry; the panel keeps the newest entries only. `status` is "testing", "success" or "error";
// `model`, when given, is the model chosen for the probe.
function addTestResult(channelId, channelName, status, message, time, model) {
    const panel = document.getElementById('testResultsPanel');
    const placeholder = panel.querySelector('.empty-state');
    if (placeholder) {
        placeholder.remove();
    }
    const previous = Array.from(panel.querySelectorAll('.test-result-item')).find(
        (el) => el.dataset.channelId === String(channelId)
    );
    if (previous) {
        previous.remove();
    }

    const icons = { success: '✓', error: '✗', testing: '⏳' };
    const messageClass = { success: ' success-msg', error: ' error-msg', testing: '' };
    const tags = getChannelTags(channelName)
        .map((t) => `<span class="channel-tag-small" style="background-color: ${t.color}">${escapeHtml(t.tag)}</span>`)
        .join('');
    const modelNote = model === undefined ? '' : `<span class="test-result-model">${escapeHtml(model)}</span>`;
    const clock = new Date().toLocaleTimeString('zh-CN', { hourCycle: 'h23' });
    const timeText = typeof time === 'number' && time > 0 ? ` (${time.toFixed(2)}s)` : '';

    const item = document.createElement('div');
    item.className = `test-result-item ${status}`;
    item.dataset.channelId = String(channelId);
    item.innerHTML =
        '<div class="test-result-header">' +
        `<div class="test-result-title">${icons[status] ?? ''} 渠道 #${channelId} - ${escapeHtml(channelName)} ${tags}${modelNote}</div>` +
        `<div class="test-result-time">${clock}</div>` +
        '</div>' +
        `<div class="test-result-message${messageClass[status] ?? ''}">${escapeHtml(message)}${timeText}</div>`;

    panel.insertBefore(item, panel.firstChild);

    const items = panel.querySelectorAll('.test-result-item');
    if (items.length > maxTestResults) {
        items[items.length - 1].remove();
    }
}

function clearTestResults() {
    document.getElementById('testResultsPanel').innerHTML = '<div class="empty-state">暂无测试结果</div>';
}

// Counters over all channels, whatever the active tab.
function updateStats() {
    const count = (status) => channels.filter((c) => c.status === status).length;
    document.getElementById('totalCount').textContent = channels.length;
    document.getElementById('enabledCount').textContent = count(1);
    document.getElementById('disabledCount').textContent = count(2);
    document.getElementById('autoDisabledCount').textContent = count(3);
}

async function logout() {
    if (!confirm('确定要退出登录吗？')) {
        return;
    }
    let result;
    try {
        result = await fetchJson('/api/logout');
    } catch (error) {
        showError('退出失败: ' + error.message);
        return;
    }
    if (result.success === true) {
        window.location.href = '/login';
    }
}

function showSuccess(message) {
    console.log('Success:', message);
}

function showError(message) {
    alert(message);
}

// Text as HTML: &, < and > (and no-break spaces) become character references; null gives "".
function escapeHtml(text) {
    if (text === null || text === undefined) {
        return '';
    }
    const div = document.createElement('div');
    div.textContent = text;
    return div.innerHTML;
}

// Text for a double-quoted attribute value.
function escapeAttribute(text) {
    return String(text ?? '')
        .replace(/&/g, '&amp;')
        .replace(/"/g, '&quot;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;');
}

// ---- Search, sort, counts of the view ----

function setUpFleetControls() {
    const search = document.getElementById('channelSearch');
    search.addEventListener('input', () => {
        searchText = search.value.trim().toLowerCase();
        renderChannels();
    });
    document.getElementById('sortMode').addEventListener('change', (event) => {
        sortMode = event.target.value;
        renderChannels();
    });
    document.getElementById('autoRefresh').addEventListener('change', (event) => {
        setAutoRefresh(Number(event.target.value));
    });
    document.getElementById('selectAllShown').addEventListener('change', (event) => {
        selectChannels(shownChannels, event.target.checked);
    });
    document.getElementById('failuresOnly').addEventListener('change', (event) => {
        document.querySelector('.right-panel').classList.toggle('failures-only', event.target.checked);
    });

    const tbody = document.getElementById('channelTableBody');
    tbody.addEventListener('change', onTableChange);
    tbody.addEventListener('click', onTableClick);
    tbody.addEventListener('contentvisibilityautostatechange', onRowVisibility);
    tbody.addEventListener('pointermove', onStripPointer);
    tbody.addEventListener('pointerout', (event) => {
        const strip = event.target.closest?.('.hb-strip');
        if (strip && !strip.contains(event.relatedTarget)) {
            hideStripTip();
        }
    });
    document.addEventListener('scroll', placeModelMenu, true);
    window.addEventListener('resize', placeModelMenu);
    tbody.addEventListener('keydown', onStripKey);
    tbody.addEventListener('focusout', (event) => {
        if (event.target.classList?.contains('hb-strip')) {
            hideStripTip();
        }
    });
    setInterval(redrawClocks, 60000);
}

// "显示 x / y", the select-all box and the group boxes, after the view or the selection changed.
function updateViewStatus() {
    document.getElementById('filterCount').textContent = `显示 ${shownChannels.length} / ${channels.length}`;
    setBoxState(document.getElementById('selectAllShown'), shownChannels);
    for (const [label, group] of shownGroups) {
        setBoxState(groupRows.get(label).querySelector('.group-check'), group.channels);
    }
    const count = selectedChannels.size;
    const bar = document.getElementById('selectionBar');
    bar.hidden = count === 0;
    document.getElementById('selectionCount').textContent = `已选 ${count} 个`;
    updateBatchButtons();
}

function setBoxState(box, list) {
    const chosen = list.reduce((n, c) => n + (selectedChannels.has(c.id) ? 1 : 0), 0);
    box.checked = list.length > 0 && chosen === list.length;
    box.indeterminate = chosen > 0 && chosen < list.length;
    box.disabled = list.length === 0;
}

// ---- Selection ----

function selectChannels(list, on) {
    for (const channel of list) {
        if (on) {
            selectedChannels.add(channel.id);
        } else {
            selectedChannels.delete(channel.id);
        }
        const row = rowsById.get(channel.id);
        if (row && row.drawn.selected !== on) {
            row.cells[0].firstElementChild.checked = on;
            row.drawn.selected = on;
        }
    }
    updateViewStatus();
}

function clearSelection() {
    selectChannels(channels.filter((c) => selectedChannels.has(c.id)), false);
}

function selectedIds() {
    return channels.filter((c) => selectedChannels.has(c.id)).map((c) => c.id);
}

function onTableChange(event) {
    const box = event.target;
    if (box.classList.contains('row-check')) {
        const id = Number(box.closest('tr').id.slice('channel-row-'.length));
        const channel = channelsById.get(id);
        if (channel) {
            selectChannels([channel], box.checked);
        }
    } else if (box.classList.contains('group-check')) {
        const group = shownGroups.get(box.closest('tr').dataset.group);
        if (group) {
            selectChannels(group.channels, box.checked);
        }
    }
}

function onTableClick(event) {
    const button = event.target.closest('.model-btn');
    if (button) {
        const id = Number(button.closest('tr').id.slice('channel-row-'.length));
        openModelMenu(button, id);
    }
}

// ---- Bulk status ----

// Sets the status of every selected channel, after one confirmation, through the bulk route in
// requests of at most 1000 ids.
async function setSelectedStatus(newStatus) {
    const ids = selectedIds();
    if (ids.length === 0 || bulkStatusBusy) {
        return;
    }
    const action = newStatus === 1 ? '启用' : '禁用';
    if (!confirm(`确定要${action}所选的 ${ids.length} 个渠道吗？`)) {
        return;
    }
    bulkStatusBusy = true;
    updateBatchButtons();
    let changed = 0;
    let failure = '';
    let message = '';
    try {
        for (let start = 0; start < ids.length && failure === ''; start += bulkStatusLimit) {
            const part = ids.slice(start, start + bulkStatusLimit);
            const response = await fetch('/api/channels/status', {
                method: 'PUT',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ ids: part, status: newStatus })
            });
            if (response.status === 404) {
                failure = '操作失败: 服务器不支持批量修改状态';
                break;
            }
            const result = await response.json();
            if (result === null || typeof result !== 'object' || result.success !== true) {
                failure = result?.message ?? '操作失败';
                break;
            }
            for (const id of part) {
                const channel = channelsById.get(id);
                if (channel) {
                    channel.status = newStatus;
                }
            }
            changed += part.length;
            message = result.message;
        }
    } catch (error) {
        failure = '操作失败: ' + error.message;
    } finally {
        bulkStatusBusy = false;
    }
    if (changed > 0) {
        renderChannels();
        updateStats();
        showSuccess(failure === '' ? message : `已${action} ${changed} 个渠道`);
    } else {
        updateBatchButtons();
    }
    if (failure !== '') {
        showError(changed > 0 ? `已${action} ${changed} 个渠道，其余失败: ${failure}` : failure);
    }
}

// ---- Batch probes ----

function testAllShown() {
    startBatchTest(shownChannels.map((c) => c.id));
}

function testSelected() {
    const ids = new Set(selectedIds());
    const ordered = shownChannels.filter((c) => ids.has(c.id)).map((c) => c.id);
    const shown = new Set(ordered);
    startBatchTest([...ordered, ...[...ids].filter((id) => !shown.has(id))]);
}

// Probes the channels, at most `batchConcurrency` at a time, each as its probe button does, so
// that its result enters the panel as a single probe's does. A channel whose probe is already
// in flight is not probed again: its running probe is awaited and counted.
async function startBatchTest(ids) {
    if (ids.length === 0 || (batchRun && batchRun.running)) {
        return;
    }
    if (!confirm(`确定要测试 ${ids.length} 个渠道吗？`)) {
        return;
    }
    const run = { total: ids.length, done: 0, succeeded: 0, failed: 0, running: true, stopping: false };
    batchRun = run;
    showBatchProgress();
    let next = 0;
    const worker = async () => {
        while (!run.stopping && next < ids.length) {
            const outcome = await probeChannel(ids[next++]);
            run.done++;
            if (outcome === 'success') {
                run.succeeded++;
            } else {
                run.failed++;
            }
            showBatchProgress();
        }
    };
    const workers = [];
    for (let i = 0; i < Math.min(batchConcurrency, ids.length); i++) {
        workers.push(worker());
    }
    await Promise.all(workers);
    run.running = false;
    showBatchProgress();
}

// Ends the running batch once its probes in flight have answered.
function stopBatchTest() {
    if (batchRun && batchRun.running) {
        batchRun.stopping = true;
        showBatchProgress();
    }
}

function closeBatchProgress() {
    if (batchRun && !batchRun.running) {
        document.getElementById('batchProgress').hidden = true;
    }
}

function showBatchProgress() {
    const run = batchRun;
    const box = document.getElementById('batchProgress');
    box.hidden = false;
    const bar = document.getElementById('batchProgressBar');
    bar.max = Math.max(run.total, 1);
    bar.value = run.done;
    let state = '测试中';
    if (!run.running) {
        state = run.done === run.total ? '完成' : '已停止';
    } else if (run.stopping) {
        state = '正在停止';
    }
    document.getElementById('batchProgressText').textContent =
        `${state} ${run.done} / ${run.total} · 成功 ${run.succeeded} · 失败 ${run.failed}`;
    box.classList.toggle('finished', !run.running);
    document.getElementById('batchStopBtn').hidden = !run.running;
    document.getElementById('batchStopBtn').disabled = run.stopping;
    document.getElementById('batchCloseBtn').hidden = run.running;
    updateBatchButtons();
}

function updateBatchButtons() {
    const running = Boolean(batchRun && batchRun.running);
    document.getElementById('testAllBtn').disabled = running || shownChannels.length === 0;
    document.getElementById('testSelectedBtn').disabled = running;
    document.getElementById('enableSelectedBtn').disabled = bulkStatusBusy;
    document.getElementById('disableSelectedBtn').disabled = bulkStatusBusy;
}

// ---- Model choice ----

let modelMenu = null;

function openModelMenu(button, channelId) {
    const channel = channelsById.get(channelId);
    if (!channel) {
        return;
    }
    if (modelMenu && modelMenu.owner === button && !modelMenu.element.hidden) {
        closeModelMenu(true);
        return;
    }
    closeModelMenu(false);
    if (!modelMenu) {
        const element = document.createElement('div');
        element.id = 'modelMenu';
        element.className = 'model-menu';
        element.setAttribute('role', 'menu');
        element.hidden = true;
        element.addEventListener('click', (event) => {
            const item = event.target.closest('[role="menuitemradio"]');
            if (item) {
                chooseModel(modelMenu.channelId, item.dataset.model === undefined ? undefined : item.dataset.model);
            }
        });
        element.addEventListener('keydown', onModelMenuKey);
        document.querySelector('.dashboard-container').appendChild(element);
        document.addEventListener('pointerdown', (event) => {
            if (modelMenu && !modelMenu.element.hidden && !modelMenu.element.contains(event.target) &&
                event.target !== modelMenu.owner) {
                closeModelMenu(false);
            }
        });
        modelMenu = { element: element };
    }
    const chosen = chosenModels.get(channelId);
    const choices = [{ label: `默认 (${defaultModelOf(channel)})`, model: undefined }];
    for (const model of new Set(getModelList(channel.models))) {
        choices.push({ label: model, model: model });
    }
    const element = modelMenu.element;
    element.setAttribute('aria-label', `渠道 #${channelId} 的测试模型`);
    element.innerHTML = choices
        .map(
            (c) =>
                `<button type="button" role="menuitemradio" tabindex="-1" aria-checked="${c.model === chosen}"` +
                (c.model === undefined ? '' : ` data-model="${escapeAttribute(c.model)}"`) +
                `>${escapeHtml(c.label)}</button>`
        )
        .join('');
    modelMenu.owner = button;
    modelMenu.channelId = channelId;
    button.setAttribute('aria-expanded', 'true');
    element.hidden = false;
    placeModelMenu();
    const current = element.querySelector('[aria-checked="true"]') || element.firstElementChild;
    current.focus({ preventScroll: true });
}

// Keeps the open menu beside its button, below it when there is room, else above; closes it when
// the button has left the window.
function placeModelMenu() {
    if (!modelMenu || modelMenu.element.hidden) {
        return;
    }
    const element = modelMenu.element;
    const box = modelMenu.owner.getBoundingClientRect();
    if (!modelMenu.owner.isConnected || box.bottom < 0 || box.top > window.innerHeight) {
        closeModelMenu(false);
        return;
    }
    const width = element.offsetWidth;
    const height = element.offsetHeight;
    const left = Math.max(4, Math.min(box.right - width, window.innerWidth - width - 4));
    const below = box.bottom + 4 + height <= window.innerHeight;
    element.style.left = `${left}px`;
    element.style.top = `${below ? box.bottom + 4 : Math.max(4, box.top - 4 - height)}px`;
}

function closeModelMenu(returnFocus) {
    if (!modelMenu || modelMenu.element.hidden) {
        return;
    }
    modelMenu.element.hidden = true;
    const owner = modelMenu.owner;
    if (owner) {
        owner.removeAttribute('aria-expanded');
        if (returnFocus && owner.isConnected) {
            owner.focus();
        }
    }
}

function onModelMenuKey(event) {
    const items = Array.from(modelMenu.element.querySelectorAll('[role="menuitemradio"]'));
    const at = items.indexOf(document.activeElement);
    let target = -1;
    switch (event.key) {
        case 'ArrowDown':
            target = (at + 1) % items.length;
            break;
        case 'ArrowUp':
            target = (at - 1 + items.length) % items.length;
            break;
        case 'Home':
            target = 0;
            break;
        case 'End':
            target = items.length - 1;
            break;
        case 'Escape':
            event.preventDefault();
            closeModelMenu(true);
            return;
        case 'Tab':
            closeModelMenu(false);
            return;
        default:
            return;
    }
    event.preventDefault();
    items[target].focus();
}

// Remembers the model for the channel's probes (undefined: the server's own choice).
function chooseModel(channelId, model) {
    if (model === undefined) {
        chosenModels.delete(channelId);
    } else {
        chosenModels.set(channelId, model);
    }
    closeModelMenu(false);
    const row = rowsById.get(channelId);
    if (row) {
        const button = row.querySelector('.model-btn');
        showModelChoice(button, model);
        row.drawn.model = model;
        if (button.isConnected) {
            button.focus();
        }
    }
}

function showModelChoice(button, model) {
    const label = `测试模型: ${model ?? '默认'}`;
    button.classList.toggle('chosen', model !== undefined);
    button.setAttribute('aria-label', label);
    if (model === undefined) {
        button.removeAttribute('title');
    } else {
        button.title = label;
    }
}

// ---- Heartbeat strips ----

async function fetchHistory() {
    try {
        const result = await fetchLargeJson('/api/channels/history');
        if (result.success === true && result.data && typeof result.data === 'object') {
            return result.data;
        }
    } catch (error) {
        // The server offers no history (or the session ended): no strips.
    }
    return null;
}

// Takes in a history answer a thousand channels per task, then redraws the strips in view.
async function applyHistory(data) {
    if (data === null) {
        return;
    }
    const history = new Map();
    const keys = Object.keys(data);
    for (let start = 0; start < keys.length; start += 1000) {
        if (start > 0) {
            await new Promise((resolve) => setTimeout(resolve, 0));
        }
        for (const key of keys.slice(start, start + 1000)) {
            const entries = data[key];
            if (Array.isArray(entries)) {
                history.set(Number(key), entries.filter((e) => Array.isArray(e) && e.length >= 3).slice(-historyTicks));
            }
        }
    }
    channelHistory = history;
    historyVersion++;
    for (const row of drawnRows) {
        if (row.isConnected) {
            drawStrip(row);
        }
    }
}

// Adds a probe's result to the channel's strip at once (the next list load brings the server's).
function recordProbe(channelId, ok, ms, message) {
    if (channelHistory === null) {
        return;
    }
    const entries = channelHistory.get(channelId) ?? [];
    entries.push([Math.floor(Date.now() / 1000), ok ? 1 : 0, ms, cutToBytes(message ?? '', historyMessageBytes)]);
    if (entries.length > historyTicks) {
        entries.splice(0, entries.length - historyTicks);
    }
    channelHistory.set(channelId, entries);
    const row = rowsById.get(channelId);
    if (row) {
        row.stripVersion = undefined;
        if (drawnRows.has(row)) {
            drawStrip(row);
        }
    }
}

function cutToBytes(text, limit) {
    const bytes = new TextEncoder().encode(text);
    if (bytes.length <= limit) {
        return text;
    }
    let end = limit;
    while (end > 0 && (bytes[end] & 0xc0) === 0x80) {
        end--;
    }
    return new TextDecoder().decode(bytes.subarray(0, end));
}

// Rows draw their strip and "上次测试" when they come near the viewport.
function onRowVisibility(event) {
    const row = event.target;
    if (!row.classList.contains('channel-row')) {
        return;
    }
    if (event.skipped) {
        drawnRows.delete(row);
        return;
    }
    drawnRows.add(row);
    if (row.stripVersion !== historyVersion || row.clockMinute !== currentMinute()) {
        drawStrip(row);
    }
}

function currentMinute() {
    return Math.floor(Date.now() / 60000);
}

function redrawClocks() {
    for (const row of drawnRows) {
        if (row.isConnected) {
            drawStrip(row);
        }
    }
}

// The strip and the time of the last successful probe go in a box after the name's badges, made
// when the row first has something to show there.
function drawStrip(row) {
    const channel = row.drawn.record;
    const ago = testedAgo(channel.test_time);
    const entries = channelHistory?.get(channel.id);
    let box = row.cells[1].querySelector('.hb');
    if (!box) {
        if (ago === '' && !(entries && entries.length > 0)) {
            row.clockMinute = currentMinute();
            row.stripVersion = historyVersion;
            return;
        }
        box = document.createElement('span');
        box.className = 'hb';
        row.cells[1].appendChild(box);
    }
    if (ago === '') {
        box.removeAttribute('data-ago');
    } else if (box.dataset.ago !== ago) {
        box.dataset.ago = ago;
    }
    row.clockMinute = currentMinute();
    if (row.stripVersion === historyVersion) {
        return;
    }
    row.stripVersion = historyVersion;
    if (!entries || entries.length === 0) {
        box.replaceChildren();
        return;
    }
    box.innerHTML = stripSvg(entries);
}

// One SVG with a path of green ticks and a path of red ones; a success's height grows with its
// time (up to 5 s), a failure is drawn full height. The newest result is on the right.
function stripSvg(entries) {
    const offset = historyTicks - entries.length;
    let ok = '';
    let failed = '';
    let succeeded = 0;
    entries.forEach((entry, i) => {
        const x = (offset + i) * 2 + 1;
        if (entry[1]) {
            const height = 4 + Math.round((12 * Math.min(Math.max(Number(entry[2]) || 0, 0), 5000)) / 5000);
            ok += `M${x} 16v-${height}`;
            succeeded++;
        } else {
            failed += `M${x} 16v-16`;
        }
    });
    const label = `最近 ${entries.length} 次测试：成功 ${succeeded} 次，失败 ${entries.length - succeeded} 次`;
    return (
        `<svg class="hb-strip" viewBox="0 0 ${historyTicks * 2} 16" preserveAspectRatio="none" role="img" tabindex="0" ` +
        `aria-label="${label}"><path class="hb-ok" d="${ok}"/><path class="hb-fail" d="${failed}"/></svg>`
    );
}

function testedAgo(testTime) {
    if (typeof testTime !== 'number' || testTime <= 0) {
        return '';
    }
    const seconds = Math.max(0, Math.floor(Date.now() / 1000) - testTime);
    if (seconds < 60) {
        return '上次测试: 刚刚';
    }
    if (seconds < 3600) {
        return `上次测试: ${Math.floor(seconds / 60)} 分钟前`;
    }
    if (seconds < 86400) {
        return `上次测试: ${Math.floor(seconds / 3600)} 小时前`;
    }
    return `上次测试: ${Math.floor(seconds / 86400)} 天前`;
}

// The strip entry under the pointer, or the one picked with the arrow keys, in a tooltip.
function onStripPointer(event) {
    const strip = event.target.closest?.('.hb-strip');
    if (!strip) {
        return;
    }
    const box = strip.getBoundingClientRect();
    const slot = Math.floor(((event.clientX - box.left) / box.width) * historyTicks);
    showStripTip(strip, slot - (historyTicks - stripEntries(strip).length));
}

function onStripKey(event) {
    const strip = event.target;
    if (!strip.classList?.contains('hb-strip')) {
        return;
    }
    const count = stripEntries(strip).length;
    let at = strip.tipIndex ?? count - 1;
    switch (event.key) {
        case 'ArrowLeft':
            at = Math.max(0, at - 1);
            break;
        case 'ArrowRight':
            at = Math.min(count - 1, at + 1);
            break;
        case 'Home':
            at = 0;
            break;
        case 'End':
            at = count - 1;
            break;
        case 'Escape':
            hideStripTip();
            return;
        default:
            return;
    }
    event.preventDefault();
    showStripTip(strip, at);
}

function stripEntries(strip) {
    const id = Number(strip.closest('tr').id.slice('channel-row-'.length));
    return channelHistory?.get(id) ?? [];
}

function showStripTip(strip, index) {
    const entries = stripEntries(strip);
    if (index < 0 || index >= entries.length) {
        hideStripTip();
        return;
    }
    strip.tipIndex = index;
    const [time, ok, ms, message] = entries[index];
    let tip = document.getElementById('stripTip');
    if (!tip) {
        tip = document.createElement('div');
        tip.id = 'stripTip';
        tip.className = 'hb-tip';
        tip.setAttribute('role', 'tooltip');
        document.querySelector('.dashboard-container').appendChild(tip);
    }
    const clock = new Date(Number(time) * 1000).toLocaleTimeString('zh-CN', { hourCycle: 'h23' });
    const seconds = `${((Number(ms) || 0) / 1000).toFixed(2)}s`;
    tip.textContent = `${clock} · ${seconds} · ${ok ? '成功' : message || '失败'}`;
    tip.classList.toggle('failed', !ok);
    tip.hidden = false;
    strip.setAttribute('aria-describedby', 'stripTip');
    const box = strip.getBoundingClientRect();
    const x = box.left + ((historyTicks - entries.length + index + 0.5) / historyTicks) * box.width;
    const left = Math.max(4, Math.min(x - tip.offsetWidth / 2, window.innerWidth - tip.offsetWidth - 4));
    tip.style.left = `${left}px`;
    tip.style.top = `${Math.max(4, box.top - tip.offsetHeight - 6)}px`;
}

function hideStripTip() {
    const tip = document.getElementById('stripTip');
    if (tip) {
        tip.hidden = true;
    }
    document.querySelectorAll('.hb-strip[aria-describedby]').forEach((s) => {
        s.removeAttribute('aria-describedby');
        s.tipIndex = undefined;
    });
}

// ---- Automatic refresh ----

function setAutoRefresh(seconds) {
    clearInterval(autoRefreshTimer);
    autoRefreshTimer = 0;
    showAutoRefreshError('');
    if (seconds > 0) {
        autoRefreshTimer = setInterval(async () => {
            if (autoRefreshBusy) {
                return;
            }
            autoRefreshBusy = true;
            try {
                await loadChannels(true);
            } finally {
                autoRefreshBusy = false;
            }
        }, seconds * 1000);
    }
}

function showAutoRefreshError(message) {
    document.getElementById('autoRefreshStatus').textContent = message;
}
