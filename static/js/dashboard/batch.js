// Batch probes of the shown or the selected channels, at most four at a time, with a progress
// bar; and the enabled state of the batch and bulk buttons.

import { state } from './state.js';
import { probeChannel } from './probes.js';
import { selectedIds } from './selection.js';

const batchConcurrency = 4; // probes of one batch in flight at once

// The batch probe that runs or ran last.
let batchRun = null;

export function testAllShown() {
    startBatchTest(state.shownChannels.map((c) => c.id));
}

// The selected channels, those shown first in table order, then the others in list order.
export function testSelected() {
    const ids = new Set(selectedIds());
    const ordered = state.shownChannels.filter((c) => ids.has(c.id)).map((c) => c.id);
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
export function stopBatchTest() {
    if (batchRun && batchRun.running) {
        batchRun.stopping = true;
        showBatchProgress();
    }
}

export function closeBatchProgress() {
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
    let stage = '测试中';
    if (!run.running) {
        stage = run.done === run.total ? '完成' : '已停止';
    } else if (run.stopping) {
        stage = '正在停止';
    }
    document.getElementById('batchProgressText').textContent =
        `${stage} ${run.done} / ${run.total} · 成功 ${run.succeeded} · 失败 ${run.failed}`;
    box.classList.toggle('finished', !run.running);
    document.getElementById('batchStopBtn').hidden = !run.running;
    document.getElementById('batchStopBtn').disabled = run.stopping;
    document.getElementById('batchCloseBtn').hidden = run.running;
    updateBatchButtons();
}

export function updateBatchButtons() {
    const running = Boolean(batchRun && batchRun.running);
    document.getElementById('testAllBtn').disabled = running || state.shownChannels.length === 0;
    document.getElementById('testSelectedBtn').disabled = running;
    document.getElementById('enableSelectedBtn').disabled = state.bulkStatusBusy;
    document.getElementById('disableSelectedBtn').disabled = state.bulkStatusBusy;
}
