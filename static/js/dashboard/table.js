// The channel table: the view under the active tab, search and sort, grouped by tag or in the
// chosen order. Rows are made once per channel and reused: a tab switch, a search or a refresh
// moves the existing rows in and out of the table body instead of rebuilding it, and a large
// change is applied in slices so that the page never freezes for long.
//
// A view of more than `windowThreshold` channels is windowed: the table body holds only the rows
// near the viewport, between two spacer rows as high as the rows above and below them, and the
// rows follow the scrolling. Every row stays reachable by scrolling, the tabs and the search;
// what acts on the view (select all, test all, the counts) acts on all of its channels.

import { chosenModels, drawnRows, groupRows, rowsById, selectedChannels, state, testingChannels } from './state.js';
import { filterChannels, groupChannelsByTag, infoOf, sortChannels } from './channels.js';
import { afterNextFrame, escapeHtml, rowFromHtml } from './dom.js';
import { renderChannelRow, renderGroupHeader, responseTimeText, showModelChoice } from './markup.js';
import { drawStrip, hasStrip, showStrip } from './heartbeat.js';
import { updateViewStatus } from './selection.js';

const untaggedLabel = '其他';
const untaggedColor = '#95a5a6';

// How a view change puts rows into the table: the first rendering of the list at most this many
// at once; a later change at most this many rows or milliseconds at once, then the rest in
// slices of at most this many rows or milliseconds per frame.
const firstRenderingRows = 15000;
const firstSliceRows = 300;
const firstSliceMilliseconds = 60;
const sliceRows = 1500;
const sliceMilliseconds = 60;

// Views with more channels than this are windowed.
export const windowThreshold = 2000;
// How far beyond the visible part of the table rows are kept, above and below, in pixels.
const windowMargin = 800;

// The placeholder row of an empty view.
let emptyRow = null;
// Bumped by each table update, so that a slice of an older one stops.
let renderJob = 0;

// Puts the filtered channels into the table body, grouped by tag or in the chosen order. Rows
// already made are reused; the rows of probes in flight show their probe button released, as a
// table built anew would.
export function renderChannels() {
    const filtered = filterChannels();
    const items = [];
    state.shownGroups = new Map();
    if (filtered.length === 0) {
        state.shownChannels = [];
        items.push(placeholderRow());
    } else if (state.sortMode === 'group') {
        const { groups, untagged } = groupChannelsByTag(filtered);
        const ordered = Array.from(groups.keys())
            .sort()
            .map((label) => ({ label: label, ...groups.get(label) }));
        if (untagged.length > 0) {
            ordered.push({ label: untaggedLabel, color: untaggedColor, channels: untagged });
        }
        state.shownChannels = [];
        for (const group of ordered) {
            items.push(groupRow(group));
            state.shownGroups.set(group.label, group);
            for (const channel of group.channels) {
                items.push(channel);
                state.shownChannels.push(channel);
            }
        }
    } else {
        state.shownChannels = sortChannels(filtered);
        for (const channel of state.shownChannels) {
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
    if (state.shownChannels.length > windowThreshold) {
        showWindow(items);
    } else {
        leaveWindow();
        placeRows(items);
    }
    updateViewStatus();
}

// Makes `tab` the active filter and marks `clicked` (by default the tab button of the click
// being handled) as the active tab.
export function switchTab(tab, clicked = clickedTab()) {
    state.currentTab = tab;
    document.querySelectorAll('.tab-btn').forEach((btn) => btn.classList.remove('active'));
    if (clicked) {
        clicked.classList.add('active');
    }
    renderChannels();
}

function clickedTab() {
    const event = window.event;
    return event && event.target instanceof Element ? event.target.closest('.tab-btn') : null;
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

// Makes the table body hold `items` (rows, or channels whose rows are made as needed) in order.
// Rows that leave are removed at once. The first rendering of the list puts every row in at once
// (the quickest way to a full table). Later changes go from the top a slice per frame, each slice
// bounded in rows and in time, so that the top of the table is right after the first frame and
// no task is long; a newer change stops an older one.
function placeRows(items) {
    const job = ++renderJob;
    const tbody = document.getElementById('channelTableBody');
    const firstRendering = !state.listRendered;
    state.listRendered = true;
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
    const detailButton = nameCell.lastChild;
    detailButton.setAttribute('aria-label', `渠道 #${id} 的详情`);
    for (const rule of infoOf(channel).tags) {
        let badge = tagBadges.get(rule);
        if (!badge) {
            badge = rowFromHtml(
                `<span class="channel-tag" style="background-color: ${rule.color}">${escapeHtml(rule.tag)}</span>`
            );
            tagBadges.set(rule, badge);
        }
        nameCell.insertBefore(badge.cloneNode(true), detailButton);
    }
    timeCell.firstChild.data = responseTimeText(channel);
    const testButton = timeCell.nextSibling.firstChild.firstChild.nextSibling;
    testButton.id = `test-btn-${id}`;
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

// ---- The windowed table ----------------------------------------------------------------------
//
// The view's items (group header rows and channels) each have a height: the measured one of its
// row once the row has been shown at the current width, else an estimate for its kind. Their
// running sums place every item; the window is the items that overlap the visible part of the
// table widened by `windowMargin`, and the spacers stand in for the items before and after it.
// Rows whose measured height differs from the estimate move what follows them; the browser's
// scroll anchoring keeps the rows in view where they were.

let view = null;
// Bumped when the table's width changes: heights measured before no longer hold.
let measureEpoch = 0;
const estimates = { group: 47, plain: 46, strip: 66 };

function spacerRow() {
    return rowFromHtml('<tr class="window-spacer" aria-hidden="true"><td colspan="5"></td></tr>');
}

function showWindow(items) {
    ++renderJob;
    state.listRendered = true;
    const tbody = document.getElementById('channelTableBody');
    if (!view) {
        view = { top: spacerRow(), bottom: spacerRow(), rows: [], start: 0, end: 0, width: tbody.clientWidth };
        tbody.classList.add('windowed');
        for (const node of Array.from(tbody.children)) {
            node.remove();
        }
        drawnRows.clear();
        tbody.append(view.top, view.bottom);
    }
    view.items = items;
    view.heights = new Float64Array(items.length);
    for (let i = 0; i < items.length; i++) {
        view.heights[i] = heightOf(items[i]);
    }
    view.offsets = new Float64Array(items.length + 1);
    sumHeights(0);
    drawWindow();
}

function leaveWindow() {
    if (!view) {
        return;
    }
    const tbody = document.getElementById('channelTableBody');
    view.top.remove();
    view.bottom.remove();
    tbody.classList.remove('windowed');
    // The rows that stay are taken over by the drawing of rows near the viewport.
    view = null;
}

// After something changed the heights of rows (the strips came, the width changed).
export function relayoutWindow() {
    if (view) {
        showWindow(view.items);
    }
}

function heightOf(item) {
    if (item instanceof Element) {
        return item.measureEpoch === measureEpoch ? item.measuredHeight : estimates.group;
    }
    const row = rowsById.get(item.id);
    if (row && row.measureEpoch === measureEpoch && row.drawn.record === item) {
        return row.measuredHeight;
    }
    return hasStrip(item) ? estimates.strip : estimates.plain;
}

function sumHeights(from) {
    const { heights, offsets } = view;
    for (let i = from; i < heights.length; i++) {
        offsets[i + 1] = offsets[i] + heights[i];
    }
}

// The first item whose bottom lies below `y`.
function itemAt(y) {
    const offsets = view.offsets;
    let low = 0;
    let high = view.items.length;
    while (low < high) {
        const mid = (low + high) >> 1;
        if (offsets[mid + 1] <= y) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// Puts the rows of the window into the table body, then measures them; a few rounds, as long as
// measured heights leave the visible part not covered.
function drawWindow() {
    const tbody = document.getElementById('channelTableBody');
    const scroller = tbody.closest('.table-container');
    for (let round = 0; round < 3; round++) {
        const body = tbody.getBoundingClientRect();
        const box = scroller.getBoundingClientRect();
        const visibleTop = Math.max(box.top, 0) - body.top;
        const visibleBottom = Math.min(box.bottom, window.innerHeight) - body.top;
        const count = view.items.length;
        const start = Math.min(itemAt(Math.max(0, visibleTop - windowMargin)), count);
        const end = Math.min(count, itemAt(Math.max(visibleBottom + windowMargin, 0)) + 1);
        placeWindow(tbody, start, end);
        if (!measureWindow(start)) {
            return;
        }
    }
}

function placeWindow(tbody, start, end) {
    const rows = [];
    for (let i = start; i < end; i++) {
        const item = view.items[i];
        if (item instanceof Element) {
            rows.push(item);
        } else {
            const kept = rowsById.get(item.id);
            rows.push(kept ? syncRow(kept, item) : makeRow(item));
        }
    }
    const wanted = new Set(rows);
    for (const row of view.rows) {
        if (!wanted.has(row)) {
            row.remove();
            drawnRows.delete(row);
        }
    }
    let cursor = view.top.nextSibling;
    for (const row of rows) {
        if (row === cursor) {
            cursor = cursor.nextSibling;
        } else {
            tbody.insertBefore(row, cursor);
        }
        if (row.classList.contains('channel-row')) {
            showStrip(row);
        }
    }
    while (cursor && cursor !== view.bottom) {
        const next = cursor.nextSibling;
        cursor.remove();
        cursor = next;
    }
    view.rows = rows;
    view.start = start;
    view.end = end;
    setSpacers();
}

function setSpacers() {
    const { offsets, start, end } = view;
    view.top.style.height = `${offsets[start]}px`;
    view.bottom.style.height = `${offsets[offsets.length - 1] - offsets[end]}px`;
}

// Measures the rows of the window, each from its top to the next one's (margins included); true
// when a height differed from the one assumed.
function measureWindow(start) {
    const tops = view.rows.map((row) => row.getBoundingClientRect().top);
    tops.push(view.bottom.getBoundingClientRect().top);
    let changed = false;
    view.rows.forEach((row, k) => {
        const height = tops[k + 1] - tops[k];
        row.measuredHeight = height;
        row.measureEpoch = measureEpoch;
        const kind = row.classList.contains('group-header') ? 'group' : row.querySelector('.hb') ? 'strip' : 'plain';
        estimates[kind] = height;
        if (view.heights[start + k] !== height) {
            view.heights[start + k] = height;
            changed = true;
        }
    });
    if (changed) {
        sumHeights(start);
        setSpacers();
    }
    return changed;
}

let windowFrame = 0;

// Moves the window after a scroll or a change of the window's size, once per frame.
export function followScroll() {
    if (!view || windowFrame) {
        return;
    }
    windowFrame = requestAnimationFrame(() => {
        windowFrame = 0;
        if (!view) {
            return;
        }
        const width = document.getElementById('channelTableBody').clientWidth;
        if (width !== view.width) {
            view.width = width;
            measureEpoch++;
            showWindow(view.items);
        } else {
            drawWindow();
        }
    });
}
