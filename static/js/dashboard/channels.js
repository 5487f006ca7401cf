// What the dashboard derives from channel records: tags from names, model lists, the text the
// search looks in, the view under the active tab, search and sort, and the counters.

import { state } from './state.js';

// Tags derived from channel names: `prefix` is matched anywhere in the lower-cased name.
export const tagRules = [
    { prefix: 'qaf', tag: '松', color: '#ff6b6b' },
    { prefix: 'kje', tag: '兰', color: '#4ecdc4' },
    { prefix: 'fyx', tag: '梅花', color: '#45b7d1' },
    { prefix: 'jeq', tag: '桂', color: '#96ceb4' },
    { prefix: 'qj', tag: '荷', color: '#ffeaa7' },
    { prefix: 'xv', tag: '杏', color: '#dfe6e9' },
    { prefix: 'kvoa', tag: '桃', color: '#a29bfe' },
    { prefix: 'kvoe', tag: '桃', color: '#a29bfe' },
    { prefix: 'pro', tag: 'PRO', color: '#fd79a8' },
    { prefix: 'team', tag: 'TEAM', color: '#fdcb6e' }
];

const defaultProbeModel = 'gpt-4o-mini';

// Tag rules matching a channel name, one per label, in table order.
export function getChannelTags(name) {
    if (!name) {
        return [];
    }
    const lowerName = String(name).toLowerCase();
    const kept = [];
    for (const rule of tagRules) {
        if (lowerName.includes(rule.prefix) && !kept.some((k) => k.tag === rule.tag)) {
            kept.push(rule);
        }
    }
    return kept;
}

function primaryOf(tags) {
    if (tags.length === 0) {
        return null;
    }
    const named = tags.find((t) => t.tag !== 'PRO' && t.tag !== 'TEAM');
    return named || tags[0];
}

// The tag a channel is grouped under: the first that is neither PRO nor TEAM, else the first.
export function getPrimaryTag(name) {
    return primaryOf(getChannelTags(name));
}

// The model names of a channel's comma-separated list: trimmed, empty entries dropped.
export function getModelList(models) {
    if (!models) {
        return [];
    }
    return String(models)
        .replace(/^,+|,+$/g, '')
        .split(',')
        .map((m) => m.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, ''))
        .filter((m) => m !== '');
}

// The model a probe asks for when none is chosen: the test model, else the first of the list.
export function defaultModelOf(channel) {
    if (channel.test_model) {
        return channel.test_model;
    }
    return getModelList(channel.models)[0] ?? defaultProbeModel;
}

export function infoOf(channel) {
    let info = state.channelInfo.get(channel);
    if (!info) {
        const tags = getChannelTags(channel.name);
        info = { tags: tags, primary: primaryOf(tags), search: null };
        state.channelInfo.set(channel, info);
    }
    return info;
}

// The lower-cased text the search box looks in: id, name, tags, models and base URL.
function searchTextOf(channel) {
    const info = infoOf(channel);
    info.search ??= [
        channel.id,
        channel.name ?? '',
        info.tags.map((t) => t.tag).join(' '),
        channel.models ?? '',
        channel.test_model ?? '',
        channel.base_url ?? ''
    ]
        .join('\n')
        .toLowerCase();
    return info.search;
}

// Channels shown under the active tab and the search, in list order.
export function filterChannels() {
    let list;
    switch (state.currentTab) {
        case 'enabled':
            list = state.channels.filter((c) => c.status === 1);
            break;
        case 'disabled':
            list = state.channels.filter((c) => c.status === 2);
            break;
        case 'auto-disabled':
            list = state.channels.filter((c) => c.status === 3);
            break;
        default:
            list = state.channels.slice();
    }
    if (state.searchText !== '') {
        list = list.filter((c) => searchTextOf(c).includes(state.searchText));
    }
    return list;
}

// Splits channels by the label of their primary tag; channels without a tag go to `untagged`.
export function groupChannelsByTag(list) {
    const groups = new Map();
    const untagged = [];
    for (const channel of list) {
        const primary = infoOf(channel).primary;
        if (!primary) {
            untagged.push(channel);
            continue;
        }
        if (!groups.has(primary.tag)) {
            groups.set(primary.tag, { color: primary.color, channels: [] });
        }
        groups.get(primary.tag).channels.push(channel);
    }
    return { groups: groups, untagged: untagged };
}

// A flat order for the sort choices other than grouping; ties keep the list order.
export function sortChannels(list) {
    const measured = (c) => (typeof c.response_time === 'number' && c.response_time > 0 ? c.response_time : Infinity);
    const tested = (c) => (typeof c.test_time === 'number' ? c.test_time : 0);
    const sorted = list.slice();
    switch (state.sortMode) {
        case 'response':
            sorted.sort((a, b) => (measured(a) === measured(b) ? 0 : measured(a) < measured(b) ? -1 : 1));
            break;
        case 'tested':
            sorted.sort((a, b) => tested(b) - tested(a));
            break;
        case 'id':
            sorted.sort((a, b) => a.id - b.id);
            break;
    }
    return sorted;
}

// Counters over all channels, whatever the active tab.
export function updateStats() {
    const count = (status) => state.channels.filter((c) => c.status === status).length;
    document.getElementById('totalCount').textContent = state.channels.length;
    document.getElementById('enabledCount').textContent = count(1);
    document.getElementById('disabledCount').textContent = count(2);
    document.getElementById('autoDisabledCount').textContent = count(3);
}
