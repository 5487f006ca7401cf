// The events view: who changed which channel's status, when and why (GET /api/events), newest
// first, of one channel when the filter names one. Loads only what is new since the last event
// shown, except when the filter changes or the operator asks for a full load.

import { state } from './state.js';
import { fetchJson } from './api.js';

const shownEvents = 200; // the newest ones are listed

let events = []; // newest first
let channelFilter = null; // a channel id, or null for all
let loads = Promise.resolve(); // one load at a time, in order
let autoTimer = 0;

const statusNames = { 1: '启用', 2: '禁用', 3: '自动禁用' };
const typeNames = {
    would_disable: '演练：将禁用',
    would_enable: '演练：将启用',
    valve_held: '安全阀：本次扫描未自动禁用',
    kept_last: '保留',
    sweeps_paused: '维护暂停：扫描不改变状态',
    sweeps_resumed: '维护暂停结束'
};

// Loads the events (all of them when `full`, else those after the newest one shown) and shows
// them. Loads run one after another, so that two refreshes never list an event twice.
export function refreshEvents(full = false) {
    loads = loads.then(() => load(full));
    return loads;
}

// Filters the view by the channel id typed in `text` ('' for all channels); nothing happens when
// that is the filter already.
export function setEventsChannel(text) {
    const trimmed = text.trim();
    if (trimmed !== '' && !/^[1-9][0-9]{0,15}$/.test(trimmed)) {
        showStatus('请输入渠道 ID（正整数），清空则看全部');
        return;
    }
    const filter = trimmed === '' ? null : Number(trimmed);
    if (filter === channelFilter) {
        render();
        return;
    }
    channelFilter = filter;
    refreshEvents(true);
}

// Loads the new events every `seconds` (0: never), with the list's automatic refresh.
export function setEventsAutoRefresh(seconds) {
    clearInterval(autoTimer);
    autoTimer = seconds > 0 ? setInterval(() => refreshEvents(), seconds * 1000) : 0;
}

async function load(full) {
    const filter = channelFilter;
    const since = full || events.length === 0 ? 0 : events[0].id;
    const query = new URLSearchParams({ since: String(since) });
    if (filter !== null) {
        query.set('channel', String(filter));
    }
    let result;
    try {
        result = await fetchJson('/api/events?' + query.toString());
    } catch (error) {
        showStatus('加载事件失败: ' + error.message);
        return;
    }
    if (result.success !== true || !Array.isArray(result.data)) {
        showStatus('加载事件失败: ' + (result.message ?? ''));
        return;
    }
    const fresh = result.data;
    events = (since === 0 ? fresh : fresh.concat(events)).slice(0, shownEvents);
    render();
}

function showStatus(text) {
    document.getElementById('eventsStatus').textContent = text;
}

function render() {
    const list = document.getElementById('eventsList');
    list.replaceChildren(...events.map(eventItem));
    if (events.length === 0) {
        showStatus(channelFilter === null ? '暂无事件' : `渠道 #${channelFilter} 暂无事件`);
    } else {
        showStatus(channelFilter === null ? '' : `只看渠道 #${channelFilter}`);
    }
}

// One event as a list item; every text from the server goes in as text.
export function eventItem(event) {
    const item = document.createElement('li');
    item.className = `event-item event-${event.who === 'operator' ? 'operator' : 'sweep'}`;
    item.dataset.eventId = String(event.id);
    if (event.channel_id !== null) {
        item.dataset.channelId = String(event.channel_id);
    }

    const head = part('div', 'event-head');
    head.append(part('span', 'event-channel', channelText(event)));
    head.append(part('span', 'event-change', changeText(event)));
    const time = part('time', 'event-time', new Date(event.time * 1000).toLocaleString('zh-CN'));
    time.dateTime = new Date(event.time * 1000).toISOString();
    head.append(time);
    item.append(head);

    item.append(part('div', 'event-who', [whoText(event), event.why].filter(Boolean).join(' · ')));
    const detail = [event.class, event.message].filter(Boolean).join(': ');
    if (detail !== '') {
        item.append(part('div', 'event-detail', detail));
    }
    return item;
}

function part(tag, className, text = '') {
    const element = document.createElement(tag);
    element.className = className;
    element.textContent = text;
    return element;
}

function channelText(event) {
    if (event.channel_id === null) {
        return event.type.startsWith('sweeps_') ? '所有扫描' : '整次扫描';
    }
    // The bulk route does not read the names: the list's name stands in.
    const name = event.channel_name ?? state.channelsById.get(event.channel_id)?.name ?? '';
    return name === '' ? `#${event.channel_id}` : `#${event.channel_id} ${name}`;
}

function changeText(event) {
    const type = Object.hasOwn(typeNames, event.type) ? typeNames[event.type] + ' ' : '';
    if (event.new_status === null) {
        return type.trim();
    }
    const from = event.old_status === null ? '' : statusName(event.old_status) + ' → ';
    return type + from + statusName(event.new_status);
}

function statusName(status) {
    return Object.hasOwn(statusNames, status) ? statusNames[status] : '未知';
}

function whoText(event) {
    if (event.who === 'operator') {
        return `操作员 ${event.user_name ?? ''}${event.user_id === null ? '' : ` (#${event.user_id})`}`;
    }
    return event.who === 'sweep' ? '自动扫描' : String(event.who ?? '');
}
