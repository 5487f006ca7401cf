// A channel's detail view: a dialog opened from the details button beside the channel's name (or
// a click on the name) with its last results drawn large and coloured by failure class, its
// uptime over 24 hours, 7 and 30 days with response times, time to the first token and speed,
// a bar of its last 30 days, its events, and its models' checks and measurement (model-check.js).
// It reads GET /api/channel/:id/history, GET /api/channel/:id/uptime and GET /api/events.
// Escape closes it and the focus returns to where it was opened.

import { chosenModels, rowsById, state } from './state.js';
import { fetchJson } from './api.js';
import { getStatusBadge } from './markup.js';
import { classLabels, entryText, steppedIndex } from './heartbeat.js';
import { eventItem } from './events.js';
import { hostModelCheck, measureSpeed, modelsToCheck, startModelCheck } from './model-check.js';

const resultSlots = 60; // results drawn, as many as the history keeps
const shownEvents = 20; // the channel's newest events listed
const svgNs = 'http://www.w3.org/2000/svg';
const windowLabels = { '24h': '24 小时', '7d': '7 天', '30d': '30 天' };

let dialog = null;
let openedFrom = null; // the element that had the focus when the view opened
let shown = null; // { channelId, entries (its results), at (the one picked) } while the view is open

// Opens the view of a channel (or shows another channel in the open one).
export function openChannelDetail(channelId, opener = document.activeElement) {
    const channel = state.channelsById.get(channelId);
    if (!channel) {
        return;
    }
    const view = dialogElement();
    if (shown && shown.channelId !== channelId) {
        hostModelCheck(shown.channelId, null);
    }
    shown = { channelId, entries: [], at: -1 };
    fillHead(channel);
    hostModelCheck(channelId, view.querySelector('.detail-model-checks'));
    if (!view.open) {
        openedFrom = opener instanceof HTMLElement ? opener : null;
        openedFrom?.setAttribute('aria-expanded', 'true');
        view.showModal();
    }
    view.querySelector('.detail-title').focus();
    load(channelId);
}

// A click on a channel's name (not on its badges, strip or a selection of its text) opens it.
export function onNameClick(event) {
    const cell = event.target;
    if (!(cell instanceof HTMLTableCellElement) || cell.cellIndex !== 1 || !cell.parentElement.classList.contains('channel-row')) {
        return;
    }
    if (!window.getSelection().isCollapsed) {
        return;
    }
    openChannelDetail(Number(cell.parentElement.id.slice('channel-row-'.length)), cell.querySelector('.detail-btn'));
}

function closed() {
    if (shown) {
        hostModelCheck(shown.channelId, null);
    }
    const channelId = shown?.channelId;
    shown = null;
    // Back to the opener; a row drawn anew since has a new details button.
    openedFrom?.removeAttribute('aria-expanded');
    const target = openedFrom?.isConnected ? openedFrom : rowsById.get(channelId)?.querySelector('.detail-btn');
    openedFrom = null;
    if (target && target.isConnected) {
        target.focus();
    }
}

function dialogElement() {
    if (dialog) {
        return dialog;
    }
    dialog = document.createElement('dialog');
    dialog.id = 'channelDetail';
    dialog.className = 'detail-dialog';
    dialog.setAttribute('aria-labelledby', 'detailTitle');
    dialog.innerHTML =
        '<div class="detail-head">' +
        '<h2 id="detailTitle" class="detail-title" tabindex="-1"></h2><span class="detail-status"></span>' +
        '<button type="button" class="btn-tool btn-tool-plain detail-close" data-detail-action="close">关闭</button>' +
        '</div>' +
        '<p class="detail-source" role="status"></p>' +
        '<section class="detail-section" aria-labelledby="detailResultsTitle">' +
        '<h3 id="detailResultsTitle">最近结果</h3>' +
        '<div class="detail-results-box"></div>' +
        '<p class="detail-readout" aria-live="polite"></p>' +
        '<ul class="detail-legend" aria-label="失败类别"></ul>' +
        '</section>' +
        '<section class="detail-section" aria-labelledby="detailUptimeTitle">' +
        '<h3 id="detailUptimeTitle">可用率与响应</h3>' +
        '<table class="detail-uptime"><thead><tr><th scope="col">时段</th><th scope="col">可用率</th>' +
        '<th scope="col">P50 / P95</th><th scope="col">首字 / 速度 中位</th></tr></thead><tbody></tbody></table>' +
        '<p class="detail-last"></p>' +
        '<h4 class="detail-days-title" id="detailDaysTitle">最近 30 天（UTC，每天一格）</h4>' +
        '<div class="detail-days-box"></div>' +
        '</section>' +
        '<section class="detail-section" aria-labelledby="detailModelsTitle">' +
        '<h3 id="detailModelsTitle">模型与测速</h3>' +
        '<div class="detail-model-actions">' +
        '<button type="button" class="btn-tool" data-detail-action="checkAll"></button>' +
        '<button type="button" class="btn-tool" data-detail-action="speed"></button>' +
        '</div>' +
        '<div class="detail-model-checks"></div>' +
        '</section>' +
        '<section class="detail-section" aria-labelledby="detailEventsTitle">' +
        '<h3 id="detailEventsTitle">事件</h3>' +
        '<p class="detail-events-status" role="status"></p>' +
        '<ol class="events-list detail-events" aria-labelledby="detailEventsTitle"></ol>' +
        '</section>';
    dialog.addEventListener('click', onDialogClick);
    dialog.addEventListener('keydown', onResultsKey);
    dialog.addEventListener('keydown', keepTabInside);
    dialog.addEventListener('close', closed);
    document.querySelector('.dashboard-container').appendChild(dialog);
    return dialog;
}

function onDialogClick(event) {
    if (event.target === dialog) {
        // The dialog's own padding, or the backdrop around it (which closes it).
        const box = dialog.getBoundingClientRect();
        const inside =
            event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        if (!inside) {
            dialog.close();
        }
        return;
    }
    const button = event.target.closest?.('[data-detail-action]');
    if (!button || !shown) {
        return;
    }
    const channelId = shown.channelId;
    const again = () => {
        if (shown && shown.channelId === channelId) {
            load(channelId);
        }
    };
    switch (button.dataset.detailAction) {
        case 'close':
            dialog.close();
            break;
        case 'checkAll':
            startModelCheck(channelId).then(again);
            break;
        case 'speed':
            measureSpeed(channelId, chosenModels.get(channelId)).then(again);
            break;
    }
}

// Tab from the view's last control goes to its first, Shift+Tab from the first to the last: the
// page behind is out of reach while the view is open.
function keepTabInside(event) {
    if (event.key !== 'Tab') {
        return;
    }
    const controls = [...dialog.querySelectorAll('button, [tabindex="0"], input, select')].filter(
        (e) => !e.disabled && e.getClientRects().length > 0
    );
    if (controls.length === 0) {
        return;
    }
    const first = controls[0];
    const last = controls[controls.length - 1];
    const at = document.activeElement;
    if (event.shiftKey && (at === first || !dialog.contains(at) || at === dialog.querySelector('.detail-title'))) {
        event.preventDefault();
        last.focus();
    } else if (!event.shiftKey && at === last) {
        event.preventDefault();
        first.focus();
    }
}

function fillHead(channel) {
    const view = dialog;
    const name = channel.name ? ` - ${channel.name}` : '';
    view.querySelector('.detail-title').textContent = `渠道 #${channel.id}${name}`;
    view.querySelector('.detail-status').innerHTML = getStatusBadge(channel.status);
    view.querySelector('.detail-close').setAttribute('aria-label', `关闭渠道 #${channel.id} 的详情`);
    const models = modelsToCheck(channel).length;
    const checkAll = view.querySelector('[data-detail-action="checkAll"]');
    checkAll.textContent = `测试全部模型 (${models})`;
    checkAll.disabled = models === 0;
    checkAll.title = models === 0 ? '渠道没有模型列表' : '';
    const model = chosenModels.get(channel.id);
    view.querySelector('[data-detail-action="speed"]').textContent = `测速: ${model ?? '默认模型'}`;
    view.querySelector('.detail-source').textContent = '加载中...';
    view.querySelector('.detail-results-box').replaceChildren();
    view.querySelector('.detail-readout').textContent = '';
    view.querySelector('.detail-legend').replaceChildren();
    view.querySelector('.detail-uptime tbody').replaceChildren();
    view.querySelector('.detail-last').textContent = '';
    view.querySelector('.detail-days-box').replaceChildren();
    view.querySelector('.detail-events').replaceChildren();
    view.querySelector('.detail-events-status').textContent = '';
}

// Loads the three answers and shows each as it comes; an answer for a channel no longer shown is
// dropped.
function load(channelId) {
    const current = () => shown !== null && shown.channelId === channelId;
    const history = fetchJson(`/api/channel/${channelId}/history`)
        .then((result) => {
            if (current()) {
                showResults(result.success === true && Array.isArray(result.data) ? result.data : null);
            }
        })
        .catch(() => current() && showResults(null));
    const uptime = fetchJson(`/api/channel/${channelId}/uptime`)
        .then((result) => {
            if (current()) {
                showUptime(result.success === true ? result.data : null, result.message);
            }
        })
        .catch((error) => current() && showUptime(null, error.message));
    const events = fetchJson(`/api/events?channel=${channelId}&since=0`)
        .then((result) => {
            if (current()) {
                showEvents(result.success === true && Array.isArray(result.data) ? result.data : null, result.message);
            }
        })
        .catch((error) => current() && showEvents(null, error.message));
    return Promise.all([history, uptime, events]);
}

// The last results: one column per result, the newest on the right; a success's height grows
// with its time (up to 5 s), a failure stands full height in its class's colour.
function showResults(entries) {
    const box = dialog.querySelector('.detail-results-box');
    const legend = dialog.querySelector('.detail-legend');
    const title = dialog.querySelector('#detailResultsTitle');
    if (entries === null) {
        box.replaceChildren(textPart('p', 'detail-empty', '无法读取最近结果'));
        return;
    }
    const kept = entries.filter((e) => Array.isArray(e) && e.length >= 3).slice(-resultSlots);
    shown.entries = kept;
    shown.at = kept.length - 1;
    title.textContent = `最近 ${kept.length} 次结果`;
    if (kept.length === 0) {
        box.replaceChildren(textPart('p', 'detail-empty', '暂无结果'));
        legend.replaceChildren();
        showReadout();
        showLastMeasurement();
        return;
    }
    const svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('class', 'detail-results');
    svg.setAttribute('viewBox', `0 0 ${resultSlots * 10} 60`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    svg.setAttribute('tabindex', '0');
    const counts = new Map();
    let succeeded = 0;
    const offset = resultSlots - kept.length;
    kept.forEach((entry, i) => {
        const ok = Boolean(entry[1]);
        const failureClass = ok ? 'ok' : classOf(entry[4]);
        counts.set(failureClass, (counts.get(failureClass) ?? 0) + 1);
        succeeded += ok ? 1 : 0;
        const height = ok ? 20 + Math.round((40 * Math.min(Math.max(Number(entry[2]) || 0, 0), 5000)) / 5000) : 60;
        const bar = document.createElementNS(svgNs, 'rect');
        bar.setAttribute('x', String((offset + i) * 10 + 1));
        bar.setAttribute('y', String(60 - height));
        bar.setAttribute('width', '8');
        bar.setAttribute('height', String(height));
        bar.setAttribute('class', `detail-result cls-${failureClass}${entry[5] === 'speed' ? ' measured' : ''}`);
        bar.dataset.class = failureClass;
        const tip = document.createElementNS(svgNs, 'title');
        tip.textContent = entryText(entry);
        bar.appendChild(tip);
        svg.appendChild(bar);
    });
    svg.setAttribute(
        'aria-label',
        `最近 ${kept.length} 次结果：成功 ${succeeded} 次，失败 ${kept.length - succeeded} 次（左右方向键逐次查看）`
    );
    box.replaceChildren(svg);
    showLastMeasurement();
    const items = [...counts].map(([failureClass, count]) => {
        const item = textPart('li', `detail-legend-item cls-${failureClass}`, `${classText(failureClass)} ${count}`);
        item.dataset.class = failureClass;
        return item;
    });
    const measured = kept.filter((e) => e[5] === 'speed').length;
    if (measured > 0) {
        items.push(textPart('li', 'detail-legend-item measured', `其中测速 ${measured}`));
    }
    legend.replaceChildren(...items);
    showReadout();
}

function classOf(failureClass) {
    return Object.hasOwn(classLabels, failureClass) ? failureClass : 'other';
}

function classText(failureClass) {
    return failureClass === 'ok' ? '成功' : classLabels[failureClass];
}

// The result picked with the arrow keys (the newest at first), in words under the drawing.
function showReadout() {
    const readout = dialog.querySelector('.detail-readout');
    const entries = shown.entries;
    dialog.querySelectorAll('.detail-result.picked').forEach((bar) => bar.classList.remove('picked'));
    if (entries.length === 0 || shown.at < 0) {
        readout.textContent = '';
        return;
    }
    const bars = dialog.querySelectorAll('.detail-result');
    bars[shown.at]?.classList.add('picked');
    const newest = shown.at === entries.length - 1 ? '最新 · ' : '';
    readout.textContent = `第 ${shown.at + 1} / ${entries.length} 次 · ${newest}${entryText(entries[shown.at])}`;
}

function onResultsKey(event) {
    if (!event.target.classList?.contains('detail-results') || !shown) {
        return;
    }
    const at = steppedIndex(event.key, shown.at, shown.entries.length);
    if (at === null) {
        return;
    }
    event.preventDefault();
    shown.at = at;
    showReadout();
}

function showUptime(data, message) {
    const source = dialog.querySelector('.detail-source');
    const body = dialog.querySelector('.detail-uptime tbody');
    if (!data || typeof data !== 'object' || !data.windows) {
        source.textContent = '无法读取可用率' + (message ? `: ${message}` : '');
        body.replaceChildren();
        return;
    }
    source.textContent =
        data.source === 'store'
            ? '可用率来自存储库的每小时与每日汇总'
            : '未配置存储库：可用率只按本进程内存中的最近结果计算，重启后清空';
    body.replaceChildren(
        ...['24h', '7d', '30d'].map((name) => {
            const figures = data.windows[name] ?? {};
            const row = document.createElement('tr');
            row.dataset.window = name;
            const head = textPart('th', '', windowLabels[name]);
            head.scope = 'row';
            const counted = typeof figures.results === 'number' ? figures.results : 0;
            const limited = figures.rate_limited > 0 ? `，限流 ${figures.rate_limited}` : '';
            const uptime = textPart('td', 'detail-uptime-value', percent(figures.uptime));
            uptime.appendChild(textPart('span', 'detail-count', `${counted} 次${limited}`));
            row.append(
                head,
                uptime,
                textPart('td', '', `${millis(figures.p50_ms)} / ${millis(figures.p95_ms)}`),
                textPart('td', '', `${millis(figures.ttft_p50_ms)} / ${speed(figures.tokens_per_second_p50)}`)
            );
            return row;
        })
    );
    showDays(Array.isArray(data.days) ? data.days : []);
}

// The last measured time to the first token and speed, from the results.
function showLastMeasurement() {
    const last = [...shown.entries].reverse().find((e) => typeof e[6] === 'number' || typeof e[7] === 'number');
    const text = last
        ? `最近一次测速：首字 ${millis(last[6])} · ${speed(last[7])}（${new Date(Number(last[0]) * 1000).toLocaleString('zh-CN', { hourCycle: 'h23' })}）`
        : '最近结果中没有测速';
    dialog.querySelector('.detail-last').textContent = text;
}

// One column per UTC day, its height the day's uptime; a day without counted results is an
// empty outline.
function showDays(days) {
    const box = dialog.querySelector('.detail-days-box');
    const svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('class', 'detail-days');
    svg.setAttribute('viewBox', `0 0 ${days.length * 10} 40`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    let counted = 0;
    let lowest = null;
    days.forEach((day, i) => {
        const bar = document.createElementNS(svgNs, 'rect');
        const hasData = typeof day.uptime === 'number';
        const height = hasData ? Math.max(2, Math.round(day.uptime * 38)) : 38;
        bar.setAttribute('x', String(i * 10 + 1));
        bar.setAttribute('y', String(hasData ? 40 - height : 1));
        bar.setAttribute('width', '8');
        bar.setAttribute('height', String(height));
        bar.setAttribute('class', `detail-day ${dayClass(day.uptime)}`);
        const label = new Date(Number(day.start) * 1000).toLocaleDateString('zh-CN', {
            timeZone: 'UTC',
            month: 'numeric',
            day: 'numeric'
        });
        const tip = document.createElementNS(svgNs, 'title');
        tip.textContent = hasData ? `${label}: ${percent(day.uptime)}（${day.results} 次）` : `${label}: 无数据`;
        bar.appendChild(tip);
        svg.appendChild(bar);
        if (hasData) {
            counted++;
            lowest = lowest === null ? day.uptime : Math.min(lowest, day.uptime);
        }
    });
    svg.setAttribute(
        'aria-label',
        counted === 0 ? '最近 30 天没有数据' : `最近 30 天中 ${counted} 天有数据，最低 ${percent(lowest)}`
    );
    box.replaceChildren(svg);
}

function dayClass(uptime) {
    if (typeof uptime !== 'number') {
        return 'none';
    }
    if (uptime >= 0.99) {
        return 'good';
    }
    return uptime >= 0.9 ? 'fair' : 'poor';
}

function showEvents(events, message) {
    const list = dialog.querySelector('.detail-events');
    const status = dialog.querySelector('.detail-events-status');
    if (events === null) {
        list.replaceChildren();
        status.textContent = '加载事件失败' + (message ? `: ${message}` : '');
        return;
    }
    list.replaceChildren(...events.slice(0, shownEvents).map(eventItem));
    status.textContent = events.length === 0 ? '暂无事件' : '';
}

function percent(share) {
    return typeof share === 'number' ? `${(share * 100).toFixed(2)}%` : '-';
}

function millis(ms) {
    if (typeof ms !== 'number') {
        return '-';
    }
    return ms >= 1000 ? `${(ms / 1000).toFixed(2)}s` : `${Math.round(ms)}ms`;
}

function speed(tokensPerSecond) {
    return typeof tokensPerSecond === 'number' ? `${tokensPerSecond.toFixed(1)} tok/s` : '-';
}

function textPart(tag, className, text) {
    const element = document.createElement(tag);
    if (className) {
        element.className = className;
    }
    element.textContent = text;
    return element;
}
