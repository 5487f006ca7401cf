// Row selection: the row, group and select-all boxes, the selection bar, and the count of the
// view ("显示 x / y").

import { groupRows, rowsById, selectedChannels, state } from './state.js';
import { rowChannelId } from './dom.js';
import { updateBatchButtons } from './batch.js';

// "显示 x / y", the select-all box and the group boxes, after the view or the selection changed.
export function updateViewStatus() {
    document.getElementById('filterCount').textContent = `显示 ${state.shownChannels.length} / ${state.channels.length}`;
    setBoxState(document.getElementById('selectAllShown'), state.shownChannels);
    for (const [label, group] of state.shownGroups) {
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

export function selectChannels(list, on) {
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

export function clearSelection() {
    selectChannels(state.channels.filter((c) => selectedChannels.has(c.id)), false);
}

// The selected ids in list order.
export function selectedIds() {
    return state.channels.filter((c) => selectedChannels.has(c.id)).map((c) => c.id);
}

// A row's or a group's box was ticked or cleared.
export function onTableChange(event) {
    const box = event.target;
    if (box.classList.contains('row-check')) {
        const channel = state.channelsById.get(rowChannelId(box));
        if (channel) {
            selectChannels([channel], box.checked);
        }
    } else if (box.classList.contains('group-check')) {
        const group = state.shownGroups.get(box.closest('tr').dataset.group);
        if (group) {
            selectChannels(group.channels, box.checked);
        }
    }
}
