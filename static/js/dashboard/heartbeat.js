// Heartbeat strips: the recent probe results of each channel as a strip of ticks under its name,
// with the time of its last successful probe and a tooltip per tick. Rows draw them only while
// they are near the viewport.

import { drawnRows, rowsById } from './state.js';
import { fetchLargeJson } from './api.js';
import { rowChannelId } from './dom.js';

const historyTicks = 60; // ticks in a heartbeat strip
const historyMessageBytes = 120; // a failure message as the history keeps it

// What a failure class means to an operator, as the tooltip says it.
export const classLabels = {
    auth: '密钥无效',
    quota: '额度耗尽',
    rate_limited: '限流',
    model: '模型不可用',
    timeout: '超时',
    network: '网络错误',
    upstream: '上游错误',
    bad_answer: '应答异常',
    config: '配置错误',
    other: '其他错误',
};
const kindLabels = { speed: '测速', model: '模型测试' };

// Recent probe results by channel id, oldest first: [unix seconds, 1 or 0, ms, message, class,
// kind, ttft ms or null, tokens per second or null] (a result added here has the first four).
// null while the server offers no history.
let channelHistory = null;
let historyVersion = 0;

export async function fetchHistory() {
    const headroom = fetchHeadroom();
    try {
        const result = await fetchLargeJson('/api/channels/history');
        if (result.success === true && result.data && typeof result.data === 'object') {
            return result.data;
        }
    } catch (error) {
        // The server offers no history (or the session ended): no strips.
    } finally {
        await headroom;
    }
    return null;
}

// What each channel's upstream last said of its rate limits, by channel id:
// { remaining_requests, remaining_tokens, reset_requests_seconds, reset_tokens_seconds, time }.
let channelHeadroom = new Map();

// Loads the headroom beside the history; without an answer the tooltips show none.
async function fetchHeadroom() {
    try {
        const result = await fetchLargeJson('/api/channels/headroom');
        if (result.success === true && result.data && typeof result.data === 'object') {
            channelHeadroom = new Map(Object.entries(result.data).map(([id, figures]) => [Number(id), figures]));
            return;
        }
    } catch (error) {
        // The server offers no headroom (or the session ended).
    }
    channelHeadroom = new Map();
}

// The channel's last reported headroom as the tooltip says it, or ''.
function headroomText(channelId) {
    const figures = channelHeadroom.get(channelId);
    if (!figures || typeof figures !== 'object') {
        return '';
    }
    const part = (label, remaining, reset) => {
        if (typeof remaining !== 'number' && typeof reset !== 'number') {
            return '';
        }
        const left = typeof remaining === 'number' ? `余 ${remaining}` : '';
        const again = typeof reset === 'number' ? `${formatSeconds(reset)}后重置` : '';
        return `${label}${[left, again].filter((p) => p).join('，')}`;
    };
    const parts = [
        part('请求', figures.remaining_requests, figures.reset_requests_seconds),
        part('令牌', figures.remaining_tokens, figures.reset_tokens_seconds),
    ].filter((p) => p);
    return parts.length === 0 ? '' : `最近限额 ${parts.join('；')}`;
}

function formatSeconds(seconds) {
    if (seconds >= 3600) {
        return `${(seconds / 3600).toFixed(1)} 小时`;
    }
    if (seconds >= 60) {
        return `${(seconds / 60).toFixed(1)} 分钟`;
    }
    return `${Number(seconds.toFixed(3))} 秒`;
}

// Takes in a history answer a thousand channels per task, then redraws the strips in view.
export async function applyHistory(data) {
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
export function recordProbe(channelId, ok, ms, message) {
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
export function onRowVisibility(event) {
    const row = event.target;
    if (!row.classList.contains('channel-row')) {
        return;
    }
    if (event.skipped) {
        drawnRows.delete(row);
        return;
    }
    showStrip(row);
}

// The row is near the viewport: its strip and clock are kept up to date from now on.
export function showStrip(row) {
    drawnRows.add(row);
    if (row.stripVersion !== historyVersion || row.clockMinute !== currentMinute()) {
        drawStrip(row);
    }
}

// Whether a channel's row shows a box under its name (a strip or the time of its last probe).
export function hasStrip(channel) {
    const tested = typeof channel.test_time === 'number' && channel.test_time > 0;
    return tested || (channelHistory !== null && (channelHistory.get(channel.id)?.length ?? 0) > 0);
}

function currentMinute() {
    return Math.floor(Date.now() / 60000);
}

export function redrawClocks() {
    for (const row of drawnRows) {
        if (row.isConnected) {
            drawStrip(row);
        }
    }
}

// The strip and the time of the last successful probe go in a box after the name's badges, made
// when the row first has something to show there.
export function drawStrip(row) {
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
export function onStripPointer(event) {
    const strip = event.target.closest?.('.hb-strip');
    if (!strip) {
        return;
    }
    const box = strip.getBoundingClientRect();
    const slot = Math.floor(((event.clientX - box.left) / box.width) * historyTicks);
    showStripTip(strip, slot - (historyTicks - stripEntries(strip).length));
}

export function onStripPointerOut(event) {
    const strip = event.target.closest?.('.hb-strip');
    if (strip && !strip.contains(event.relatedTarget)) {
        hideStripTip();
    }
}

export function onStripFocusOut(event) {
    if (event.target.classList?.contains('hb-strip')) {
        hideStripTip();
    }
}

export function onStripKey(event) {
    const strip = event.target;
    if (!strip.classList?.contains('hb-strip')) {
        return;
    }
    if (event.key === 'Escape') {
        hideStripTip();
        return;
    }
    const count = stripEntries(strip).length;
    const at = steppedIndex(event.key, strip.tipIndex ?? count - 1, count);
    if (at === null) {
        return;
    }
    event.preventDefault();
    showStripTip(strip, at);
}

// Where the arrow keys, Home and End move a pick among `count` results from `at`; null for any
// other key.
export function steppedIndex(key, at, count) {
    switch (key) {
        case 'ArrowLeft':
            return Math.max(0, at - 1);
        case 'ArrowRight':
            return Math.min(count - 1, at + 1);
        case 'Home':
            return 0;
        case 'End':
            return count - 1;
        default:
            return null;
    }
}

function stripEntries(strip) {
    return channelHistory?.get(rowChannelId(strip)) ?? [];
}

function showStripTip(strip, index) {
    const entries = stripEntries(strip);
    if (index < 0 || index >= entries.length) {
        hideStripTip();
        return;
    }
    strip.tipIndex = index;
    const ok = entries[index][1];
    let tip = document.getElementById('stripTip');
    if (!tip) {
        tip = document.createElement('div');
        tip.id = 'stripTip';
        tip.className = 'hb-tip';
        tip.setAttribute('role', 'tooltip');
        document.querySelector('.dashboard-container').appendChild(tip);
    }
    tip.textContent = [entryText(entries[index]), headroomText(rowChannelId(strip))].filter((p) => p).join(' · ');
    tip.classList.toggle('failed', !ok);
    tip.hidden = false;
    strip.setAttribute('aria-describedby', 'stripTip');
    const box = strip.getBoundingClientRect();
    const x = box.left + ((historyTicks - entries.length + index + 0.5) / historyTicks) * box.width;
    const left = Math.max(4, Math.min(x - tip.offsetWidth / 2, window.innerWidth - tip.offsetWidth - 4));
    tip.style.left = `${left}px`;
    tip.style.top = `${Math.max(4, box.top - tip.offsetHeight - 6)}px`;
}

// A history entry as the operator reads it: clock, kind, time, time to the first token and speed
// where measured, and the outcome ("成功", or the class's label and the message).
export function entryText(entry) {
    const [time, ok, ms, message, failureClass, kind, ttft, speed] = entry;
    const clock = new Date(Number(time) * 1000).toLocaleTimeString('zh-CN', { hourCycle: 'h23' });
    const seconds = `${((Number(ms) || 0) / 1000).toFixed(2)}s`;
    const parts = [clock, kindLabels[kind], seconds];
    if (typeof ttft === 'number') {
        parts.push(`首字 ${(ttft / 1000).toFixed(2)}s`);
    }
    if (typeof speed === 'number') {
        parts.push(`${speed.toFixed(1)} tok/s`);
    }
    const why = classLabels[failureClass];
    parts.push(ok ? '成功' : (why ? `${why}：` : '') + (message || '失败'));
    return parts.filter((p) => p).join(' · ');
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
