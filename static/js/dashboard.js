// Dashboard: channel table with tag groups and tab filter, counters, status changes, probes with
// a results panel, and sign-out. Functions are global because the page's buttons and the rendered
// rows call them from inline click handlers.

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

document.addEventListener('DOMContentLoaded', function () {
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

// The tag a channel is grouped under: the first that is neither PRO nor TEAM, else the first.
function getPrimaryTag(name) {
    const tags = getChannelTags(name);
    if (tags.length === 0) {
        return null;
    }
    const named = tags.find((t) => t.tag !== 'PRO' && t.tag !== 'TEAM');
    return named || tags[0];
}

// Loads the channel list; the table keeps its content until a successful answer arrives.
async function loadChannels() {
    let result;
    try {
        result = await fetchJson('/api/channels');
    } catch (error) {
        showError('网络错误: ' + error.message);
        return;
    }
    if (result.success === true) {
        channels = Array.isArray(result.data) ? result.data : [];
        renderChannels();
        updateStats();
    } else {
        showError('加载渠道列表失败: ' + (result.message ?? ''));
    }
}

function refreshChannels() {
    loadChannels();
}

// Channels shown under the active tab, in list order.
function filterChannels() {
    switch (currentTab) {
        case 'enabled':
            return channels.filter((c) => c.status === 1);
        case 'disabled':
            return channels.filter((c) => c.status === 2);
        case 'auto-disabled':
            return channels.filter((c) => c.status === 3);
        default:
            return channels.slice();
    }
}

// Splits channels by the label of their primary tag; channels without a tag go to `untagged`.
function groupChannelsByTag(list) {
    const groups = new Map();
    const untagged = [];
    for (const channel of list) {
        const primary = getPrimaryTag(channel.name);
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

function renderGroupHeader(label, color, count) {
    return (
        '<tr class="group-header"><td colspan="5">' +
        `<span class="group-tag" style="background-color: ${color}">${escapeHtml(label)}</span>` +
        `<span class="group-count">(${count}个渠道)</span>` +
        '</td></tr>'
    );
}

// Replaces the table body with the filtered channels, grouped by tag.
function renderChannels() {
    const tbody = document.getElementById('channelTableBody');
    const filtered = filterChannels();
    if (filtered.length === 0) {
        tbody.innerHTML = '<tr><td colspan="5" class="loading">暂无渠道数据</td></tr>';
        return;
    }

    const { groups, untagged } = groupChannelsByTag(filtered);
    let html = '';
    for (const label of Array.from(groups.keys()).sort()) {
        const group = groups.get(label);
        html += renderGroupHeader(label, group.color, group.channels.length);
        for (const channel of group.channels) {
            html += renderChannelRow(channel);
        }
    }
    if (untagged.length > 0) {
        html += renderGroupHeader(untaggedLabel, untaggedColor, untagged.length);
        for (const channel of untagged) {
            html += renderChannelRow(channel);
        }
    }
    tbody.innerHTML = html;
}

function renderChannelRow(channel) {
    const name = channel.name ? escapeHtml(channel.name) : '未命名';
    const tags = getChannelTags(channel.name)
        .map((t) => `<span class="channel-tag" style="background-color: ${t.color}">${escapeHtml(t.tag)}</span>`)
        .join('');
    const responseTime =
        typeof channel.response_time === 'number' && channel.response_time !== 0
            ? `${channel.response_time}ms`
            : '-';
    return (
        `<tr id="channel-row-${channel.id}" class="channel-row">` +
        `<td>${channel.id}</td>` +
        `<td>${name}${tags}</td>` +
        `<td>${getStatusBadge(channel.status)}</td>` +
        `<td>${responseTime}</td>` +
        '<td><div class="action-buttons">' +
        getStatusButton(channel) +
        `<button class="btn-small btn-test" id="test-btn-${channel.id}" onclick="testChannel(${channel.id})">测试</button>` +
        '</div></td>' +
        '</tr>'
    );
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
        const channel = channels.find((c) => c.id === channelId);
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

// Probes a channel's upstream; at most one probe per channel is in flight.
async function testChannel(channelId) {
    if (testingChannels.has(channelId)) {
        return;
    }
    const channel = channels.find((c) => c.id === channelId);
    if (!channel) {
        return;
    }

    testingChannels.add(channelId);
    const button = document.getElementById(`test-btn-${channelId}`);
    if (button) {
        button.disabled = true;
        button.textContent = '测试中...';
    }
    addTestResult(channelId, channel.name, 'testing', '正在测试...', 0);

    try {
        let result;
        try {
            result = await fetchJson(`/api/channel/${channelId}/test`);
        } catch (error) {
            addTestResult(channelId, channel.name, 'error', '网络错误: ' + error.message, 0);
            return;
        }

        const seconds = typeof result.time === 'number' ? result.time : 0;
        if (result.success === true) {
            channel.response_time = Math.round(seconds * 1000);
            addTestResult(channelId, channel.name, 'success', '测试成功', seconds);
            const row = document.getElementById(`channel-row-${channelId}`);
            if (row && row.cells.length > 3) {
                row.cells[3].textContent = `${channel.response_time}ms`;
            }
        } else {
            addTestResult(channelId, channel.name, 'error', result.message, seconds);
        }
    } finally {
        testingChannels.delete(channelId);
        if (button) {
            button.disabled = false;
            button.textContent = '测试';
        }
    }
}

// Puts a results entry for the channel at the top of the panel, replacing the channel's previous
// entry; the panel keeps the newest entries only. `status` is "testing", "success" or "error".
function addTestResult(channelId, channelName, status, message, time) {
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
    const clock = new Date().toLocaleTimeString('zh-CN', { hourCycle: 'h23' });
    const timeText = typeof time === 'number' && time > 0 ? ` (${time.toFixed(2)}s)` : '';

    const item = document.createElement('div');
    item.className = `test-result-item ${status}`;
    item.dataset.channelId = String(channelId);
    item.innerHTML =
        '<div class="test-result-header">' +
        `<div class="test-result-title">${icons[status] ?? ''} 渠道 #${channelId} - ${escapeHtml(channelName)} ${tags}</div>` +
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
