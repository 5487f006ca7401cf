// Loading the channel list, by hand or on the automatic refresh's timer.

import { chosenModels, drawnRows, rowsById, selectedChannels, state } from './state.js';
import { fetchJson, fetchLargeJson } from './api.js';
import { updateStats } from './channels.js';
import { showError } from './dom.js';
import { renderChannels } from './table.js';
import { applyHistory, fetchHistory } from './heartbeat.js';

let autoRefreshTimer = 0;
let autoRefreshBusy = false;

// Loads the channel list; the table keeps its content until a successful answer arrives.
// `quiet` (the automatic refresh) reports a failure beside its switch instead of an alert.
export async function loadChannels(quiet = false) {
    const report = quiet ? showAutoRefreshError : showError;
    let result;
    try {
        // Before the first rendering nothing else runs on the page: reading the list here is
        // quickest. Later loads go through the worker, so that the page stays responsive.
        result = state.listRendered ? await fetchLargeJson('/api/channels') : await fetchJson('/api/channels');
    } catch (error) {
        report('网络错误: ' + error.message);
        return;
    }
    if (result.success === true) {
        state.channels = Array.isArray(result.data) ? result.data : [];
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
