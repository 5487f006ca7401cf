// Status changes: one channel from its row's button, or every selected channel at once.

import { state } from './state.js';
import { fetchJson } from './api.js';
import { updateStats } from './channels.js';
import { showError, showSuccess } from './dom.js';
import { renderChannels } from './table.js';
import { selectedIds } from './selection.js';
import { updateBatchButtons } from './batch.js';

const bulkStatusLimit = 1000; // ids per bulk status request

// Asks for confirmation, then sets a channel's status to 1 (enabled) or 2 (disabled).
export async function toggleStatus(channelId, newStatus) {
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
        const channel = state.channelsById.get(channelId);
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

// Sets the status of every selected channel, after one confirmation, through the bulk route in
// requests of at most 1000 ids.
export async function setSelectedStatus(newStatus) {
    const ids = selectedIds();
    if (ids.length === 0 || state.bulkStatusBusy) {
        return;
    }
    const action = newStatus === 1 ? '启用' : '禁用';
    if (!confirm(`确定要${action}所选的 ${ids.length} 个渠道吗？`)) {
        return;
    }
    state.bulkStatusBusy = true;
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
                const channel = state.channelsById.get(id);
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
        state.bulkStatusBusy = false;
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
