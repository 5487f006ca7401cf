// The sweeps' maintenance pause (GET, PUT and DELETE /api/sweeps/pause): a banner that says until
// when (local time) and who paused while a pause lasts, on every operator's dashboard, and the
// controls to pause for a chosen time and to end the pause. Loaded with the dashboard's refresh,
// so that a pause set on another instance shows up. Without a store every call answers 409: the
// section stays hidden after the first such answer, and is asked no more.

import { fetchJson } from './api.js';

let available = true; // false after a 409: there is no store
let loads = Promise.resolve(); // one call at a time, in order
let autoTimer = 0;
let endTimer = 0;

// Loads the pause and shows it.
export function refreshPause() {
    loads = loads.then(() => (available ? call('GET') : undefined));
    return loads;
}

// Loads it every `seconds` (0: never), with the list's automatic refresh.
export function setPauseAutoRefresh(seconds) {
    clearInterval(autoTimer);
    autoTimer = seconds > 0 ? setInterval(() => refreshPause(), seconds * 1000) : 0;
}

// Pauses the sweeps' status changes for the time chosen beside the button.
export function pauseSweeps() {
    const minutes = Number(document.getElementById('pauseMinutes').value);
    loads = loads.then(() => call('PUT', JSON.stringify({ minutes: minutes })));
    return loads;
}

// Ends the pause: the next sweep decides as usual.
export function resumeSweeps() {
    loads = loads.then(() => call('DELETE', undefined, document.getElementById('pauseStartBtn')));
    return loads;
}

// One call; its answer's pause is shown. Should the focus have been on a control that is now
// hidden, `focusAfter` takes it.
async function call(method, body, focusAfter = null) {
    const options = { method: method };
    if (body !== undefined) {
        options.headers = { 'Content-Type': 'application/json' };
        options.body = body;
    }
    let result;
    try {
        const response = await fetch('/api/sweeps/pause', options);
        if (response.status === 409 && method === 'GET') {
            available = false;
            clearInterval(autoTimer);
            document.getElementById('sweepPause').hidden = true;
            return;
        }
        result = await response.json();
    } catch (error) {
        showStatus('维护暂停：网络错误: ' + error.message);
        return;
    }
    if (result === null || typeof result !== 'object' || result.success !== true) {
        showStatus(String(result?.message ?? '维护暂停：操作失败'));
        return;
    }
    const focused = document.activeElement;
    show(result.data);
    showStatus(method === 'GET' ? '' : String(result.message ?? ''));
    if (focusAfter !== null && (focused === null || focused === document.body || focused.hidden)) {
        focusAfter.focus();
    }
}

function show(pause) {
    const paused = pause !== null && typeof pause === 'object' && pause.paused === true;
    const section = document.getElementById('sweepPause');
    section.hidden = false;
    section.classList.toggle('paused', paused);
    const banner = document.getElementById('pauseBanner');
    banner.hidden = !paused;
    document.getElementById('pauseEndBtn').hidden = !paused;
    document.getElementById('pauseStartBtn').textContent = paused ? '重新设定暂停' : '暂停自动变更';
    clearTimeout(endTimer);
    if (!paused) {
        banner.replaceChildren();
        delete banner.dataset.until;
        delete banner.dataset.who;
        return;
    }
    const who = pause.user_name ?? '';
    if (banner.dataset.until === String(pause.until) && banner.dataset.who === who) {
        armEnd(pause.until);
        return; // as shown: not announced again
    }
    const until = new Date(pause.until * 1000);
    const since = new Date(pause.since * 1000);
    const untilTime = document.createElement('time');
    untilTime.dateTime = until.toISOString();
    untilTime.textContent = until.toLocaleString('zh-CN');
    const sinceTime = document.createElement('time');
    sinceTime.dateTime = since.toISOString();
    sinceTime.textContent = since.toLocaleString('zh-CN');
    const strong = document.createElement('strong');
    strong.textContent = '维护暂停中';
    banner.replaceChildren(
        strong,
        '：扫描照常测试，但不自动禁用或启用渠道，至 ',
        untilTime,
        `（由 ${who} 于 `,
        sinceTime,
        ' 暂停）'
    );
    banner.dataset.until = String(pause.until);
    banner.dataset.who = who;
    armEnd(pause.until);
}

// When the pause runs out, the banner goes (after asking: it may have been set anew meanwhile).
function armEnd(until) {
    const left = until * 1000 - Date.now();
    if (left > 0 && left < 2 ** 31 - 1) {
        endTimer = setTimeout(() => refreshPause(), left + 1000);
    }
}

function showStatus(text) {
    document.getElementById('pauseStatus').textContent = text;
}
