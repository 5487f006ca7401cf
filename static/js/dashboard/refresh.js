// Loading the channel list, by hand or on the automatic refresh's timer.

import { chosenModels, drawnRows, rowsById, selectedChannels, state } from './state.js';
import { fetchJsonParsedAside, fetchLargeJson } from './api.js';
import { infoOf, updateStats } from './channels.js';
import { showError } from './dom.js';
import { relayoutWindow, renderChannels } from './table.js';
import { applyHistory, fetchHistory } from './heartbeat.js';

let autoRefreshTimer = 0;
let autoRefreshBusy = false;

// Loads the channel list; the table keeps its content until a successful answer arrives.
// `quiet` (the automatic refresh) reports a failure beside its switch instead of an alert.
export async function loadChannels(quiet = false) {
    const report = quiet ? showAutoRefreshError : showError;
    let result;
    try {
        // The first load takes the answer that the page's head preloads; a large one is parsed
        // by the worker. Later loads go through the worker, so that the page stays responsive.
        result = state.listRendered
            ? await fetchLargeJson('/api/channels')
            : await fetchJsonParsedAside('/api/channels');
    } catch (error) {
        report('网络错误: ' + error.message);
        return;
    }
    if (result.success === true) {
        state.channels = Array.isArray(result.data) ? result.data : [];
        indexChannels();
        await deriveInfo(state.channels);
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
    // Rows with a strip are higher: the windowed table places its rows anew.
    relayoutWindow();
}

// What the table derives from each channel (its tags and group) is worked out this many channels
// per task: for a list of tens of thousands, all at once would hold the page for long.
const deriveSlice = 5000;

async function deriveInfo(list) {
    for (let start = 0; start < list.length; start += deriveSlice) {
        if (start > 0) {
            await nextTask();
        }
        const end = Math.min(list.length, start + deriveSlice);
        for (let i = start; i < end; i++) {
            infoOf(list[i]);
        }
    }
}

// Resolves in a task of its own, right after the tasks already queued (a timer could wait longer).
function nextTask() {
    return new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    });
}

export function refreshChannels() {
    loadChannels();
}

// Rebuilds the lookups after a list load; forgets rows, choices and selections of channels that
// are no longer in the list.
function indexChannels() {
    const byId = new Map();
    for (const channel of state.channels) {
        byId.set(channel.id, channel);
    }
    state.channelsById = byId;
    state.channelInfo = new WeakMap();
    for (const [id, row] of rowsById) {
        if (!byId.has(id)) {
            row.remove();
            drawnRows.delete(row);
            rowsById.delete(id);
        }
    }
    for (const id of selectedChannels) {
        if (!byId.has(id)) {
            selectedChannels.delete(id);
        }
    }
    for (const id of chosenModels.keys()) {
        if (!byId.has(id)) {
            chosenModels.delete(id);
        }
    }
    const widest = state.channels.reduce((w, c) => Math.max(w, String(c.id).length), 1);
    document.getElementById('channelTable').style.setProperty('--id-digits', widest);
}

// Loads the list every `seconds` (0: never), skipping a turn while a load is under way.
export function setAutoRefresh(seconds) {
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
