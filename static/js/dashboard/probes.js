// Probes of a channel's upstream and the results panel beside the table: at most one probe per
// channel is in flight, and the panel keeps one entry per channel, newest on top.

import { chosenModels, drawnRows, rowsById, state, testingChannels } from './state.js';
import { fetchJson } from './api.js';
import { getChannelTags } from './channels.js';
import { escapeHtml } from './dom.js';
import { drawStrip, recordProbe } from './heartbeat.js';

const maxTestResults = 50;

// Promise of the outcome ("success" or "error") of each probe in flight, by channel id.
const probesInFlight = new Map();

// Probes a channel's upstream; a call for a channel whose probe runs does nothing.
export async function testChannel(channelId) {
    if (testingChannels.has(channelId)) {
        return;
    }
    await probeChannel(channelId);
}

// Starts the channel's probe unless one is in flight; resolves to the outcome of the probe that
// runs for it ("success" or "error"), or null when the channel is not in the list.
export function probeChannel(channelId) {
    if (testingChannels.has(channelId)) {
        return probesInFlight.get(channelId);
    }
    const channel = state.channelsById.get(channelId);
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
export function addTestResult(channelId, channelName, status, message, time, model) {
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

export function clearTestResults() {
    document.getElementById('testResultsPanel').innerHTML = '<div class="empty-state">暂无测试结果</div>';
}
