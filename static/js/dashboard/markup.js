// Markup of the table's rows. Buttons name what they do in `data-action` (with `data-status` for
// the status button); the page's one click listener runs it for the row's channel.

import { chosenModels, selectedChannels } from './state.js';
import { infoOf } from './channels.js';
import { escapeAttribute, escapeHtml } from './dom.js';

export function renderGroupHeader(label, color, count) {
    return (
        '<tr class="group-header"><td colspan="5">' +
        `<input type="checkbox" class="group-check" aria-label="选择分组 ${escapeAttribute(label)}">` +
        `<span class="group-tag" style="background-color: ${color}">${escapeHtml(label)}</span>` +
        `<span class="group-count">(${count}个渠道)</span>` +
        '</td></tr>'
    );
}

export function responseTimeText(channel) {
    return typeof channel.response_time === 'number' && channel.response_time !== 0
        ? `${channel.response_time}ms`
        : '-';
}

export function renderChannelRow(channel) {
    const name = channel.name ? escapeHtml(channel.name) : '未命名';
    const tags = infoOf(channel)
        .tags.map((t) => `<span class="channel-tag" style="background-color: ${t.color}">${escapeHtml(t.tag)}</span>`)
        .join('');
    const checked = selectedChannels.has(channel.id) ? ' checked' : '';
    return (
        `<tr id="channel-row-${channel.id}" class="channel-row">` +
        `<td><input type="checkbox" class="row-check" aria-label="选择渠道 #${channel.id}"${checked}>${channel.id}</td>` +
        `<td>${name}${tags}${detailButton(channel)}</td>` +
        `<td>${getStatusBadge(channel.status)}</td>` +
        `<td>${responseTimeText(channel)}</td>` +
        '<td><div class="action-buttons">' +
        getStatusButton(channel) +
        `<button class="btn-small btn-test" id="test-btn-${channel.id}" data-action="testChannel">测试</button>` +
        modelButton(channel) +
        '</div></td>' +
        '</tr>'
    );
}

// The button that opens the channel's detail view (detail.js), beside its name and badges.
function detailButton(channel) {
    return (
        `<button type="button" class="detail-btn" data-action="openChannelDetail" aria-haspopup="dialog" ` +
        `aria-label="渠道 #${channel.id} 的详情" title="详情"></button>`
    );
}

// The menu button of the model choice; aria-expanded is set only while its menu is open.
function modelButton(channel) {
    const model = chosenModels.get(channel.id);
    const label = escapeAttribute(`测试模型: ${model ?? '默认'}`);
    const chosen = model === undefined ? '' : ` chosen" title="${label}`;
    return `<button type="button" class="model-btn${chosen}" aria-haspopup="menu" aria-label="${label}"></button>`;
}

export function getStatusBadge(status) {
    switch (status) {
        case 1:
            return '<span class="status-badge status-enabled">已启用</span>';
        case 2:
            return '<span class="status-badge status-disabled">已禁用</span>';
        case 3:
            return '<span class="status-badge status-auto-disabled">自动禁用</span>';
        default:
            return '<span class="status-badge">未知</span>';
    }
}

// Disable for an enabled channel, enable for every other status.
export function getStatusButton(channel) {
    if (channel.status === 1) {
        return '<button class="btn-small btn-disable" data-action="toggleStatus" data-status="2">禁用</button>';
    }
    return '<button class="btn-small btn-enable" data-action="toggleStatus" data-status="1">启用</button>';
}

// Shows a model choice on a row's menu button (undefined: the server's own choice).
export function showModelChoice(button, model) {
    const label = `测试模型: ${model ?? '默认'}`;
    button.classList.toggle('chosen', model !== undefined);
    button.setAttribute('aria-label', label);
    if (model === undefined) {
        button.removeAttribute('title');
    } else {
        button.title = label;
    }
}
