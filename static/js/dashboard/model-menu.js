// The model choice beside each probe button: a menu of the channel's models, kept beside its
// button, operated by pointer or keyboard. Beside each model a "测速" item measures it, and
// "测试全部模型" at the end checks every model of the list (model-check.js).

import { chosenModels, rowsById, state } from './state.js';
import { defaultModelOf, getModelList } from './channels.js';
import { escapeAttribute, escapeHtml, rowChannelId } from './dom.js';
import { showModelChoice } from './markup.js';
import { measureSpeed, modelsToCheck, startModelCheck } from './model-check.js';

let modelMenu = null;

// A click in the table body: a row's menu button opens (or closes) its menu.
export function onTableClick(event) {
    const button = event.target.closest('.model-btn');
    if (button) {
        openModelMenu(button, rowChannelId(button));
    }
}

function openModelMenu(button, channelId) {
    const channel = state.channelsById.get(channelId);
    if (!channel) {
        return;
    }
    if (modelMenu && modelMenu.owner === button && !modelMenu.element.hidden) {
        closeModelMenu(true);
        return;
    }
    closeModelMenu(false);
    if (!modelMenu) {
        const element = document.createElement('div');
        element.id = 'modelMenu';
        element.className = 'model-menu';
        element.setAttribute('role', 'menu');
        element.hidden = true;
        element.addEventListener('click', (event) => {
            const item = event.target.closest('[role="menuitemradio"]');
            if (item) {
                chooseModel(modelMenu.channelId, item.dataset.model === undefined ? undefined : item.dataset.model);
                return;
            }
            const action = event.target.closest('[role="menuitem"]');
            if (action && action.getAttribute('aria-disabled') !== 'true') {
                runMenuAction(modelMenu.channelId, action);
            }
        });
        element.addEventListener('keydown', onModelMenuKey);
        document.querySelector('.dashboard-container').appendChild(element);
        document.addEventListener('pointerdown', (event) => {
            if (modelMenu && !modelMenu.element.hidden && !modelMenu.element.contains(event.target) &&
                event.target !== modelMenu.owner) {
                closeModelMenu(false);
            }
        });
        modelMenu = { element: element };
    }
    const chosen = chosenModels.get(channelId);
    const choices = [{ label: `默认 (${defaultModelOf(channel)})`, model: undefined }];
    for (const model of new Set(getModelList(channel.models))) {
        choices.push({ label: model, model: model });
    }
    const element = modelMenu.element;
    element.setAttribute('aria-label', `渠道 #${channelId} 的测试模型`);
    const modelAttribute = (model, name = 'data-model') =>
        model === undefined ? '' : ` ${name}="${escapeAttribute(model)}"`;
    const count = modelsToCheck(channel).length;
    element.innerHTML =
        choices
            .map(
                (c) =>
                    '<div class="model-menu-line" role="none">' +
                    `<button type="button" role="menuitemradio" tabindex="-1" aria-checked="${c.model === chosen}"` +
                    `${modelAttribute(c.model)}>${escapeHtml(c.label)}</button>` +
                    `<button type="button" role="menuitem" tabindex="-1" class="model-menu-speed" data-menu-action="speed"` +
                    `${modelAttribute(c.model, 'data-speed-model')} aria-label="${escapeAttribute(`测速: ${c.model ?? c.label}`)}">测速</button>` +
                    '</div>'
            )
            .join('') +
        '<div class="model-menu-separator" role="separator"></div>' +
        `<button type="button" role="menuitem" tabindex="-1" class="model-menu-all" data-menu-action="checkAll"` +
        `${count === 0 ? ' aria-disabled="true" title="渠道没有模型列表"' : ''}>测试全部模型 (${count})</button>`;
    modelMenu.owner = button;
    modelMenu.channelId = channelId;
    button.setAttribute('aria-expanded', 'true');
    element.hidden = false;
    placeModelMenu();
    const current = element.querySelector('[aria-checked="true"]') || element.firstElementChild;
    current.focus({ preventScroll: true });
}

// Keeps the open menu beside its button, below it when there is room, else above; closes it when
// the button has left the window.
export function placeModelMenu() {
    if (!modelMenu || modelMenu.element.hidden) {
        return;
    }
    const element = modelMenu.element;
    const box = modelMenu.owner.getBoundingClientRect();
    if (!modelMenu.owner.isConnected || box.bottom < 0 || box.top > window.innerHeight) {
        closeModelMenu(false);
        return;
    }
    const width = element.offsetWidth;
    const height = element.offsetHeight;
    const left = Math.max(4, Math.min(box.right - width, window.innerWidth - width - 4));
    const below = box.bottom + 4 + height <= window.innerHeight;
    element.style.left = `${left}px`;
    element.style.top = `${below ? box.bottom + 4 : Math.max(4, box.top - 4 - height)}px`;
}

function closeModelMenu(returnFocus) {
    if (!modelMenu || modelMenu.element.hidden) {
        return;
    }
    modelMenu.element.hidden = true;
    const owner = modelMenu.owner;
    if (owner) {
        owner.removeAttribute('aria-expanded');
        if (returnFocus && owner.isConnected) {
            owner.focus();
        }
    }
}

// Up and down move through the models and "测试全部模型"; left and right between a model and its
// "测速".
function onModelMenuKey(event) {
    const items = Array.from(
        modelMenu.element.querySelectorAll('[role="menuitemradio"], [role="menuitem"]:not(.model-menu-speed)')
    );
    const focused = document.activeElement;
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
        const line = focused?.closest('.model-menu-line');
        const other = line?.querySelector(
            event.key === 'ArrowRight' ? '.model-menu-speed' : '[role="menuitemradio"]'
        );
        if (other) {
            event.preventDefault();
            other.focus();
        }
        return;
    }
    const inLine = focused?.classList.contains('model-menu-speed')
        ? focused.closest('.model-menu-line').querySelector('[role="menuitemradio"]')
        : focused;
    const at = items.indexOf(inLine);
    let target = -1;
    switch (event.key) {
        case 'ArrowDown':
            target = (at + 1) % items.length;
            break;
        case 'ArrowUp':
            target = (at - 1 + items.length) % items.length;
            break;
        case 'Home':
            target = 0;
            break;
        case 'End':
            target = items.length - 1;
            break;
        case 'Escape':
            event.preventDefault();
            closeModelMenu(true);
            return;
        case 'Tab':
            closeModelMenu(false);
            return;
        default:
            return;
    }
    event.preventDefault();
    items[target].focus();
}

// A "测速" or "测试全部模型" item: the menu closes, then it runs.
function runMenuAction(channelId, item) {
    closeModelMenu(true);
    if (item.dataset.menuAction === 'speed') {
        measureSpeed(channelId, item.dataset.speedModel);
    } else if (item.dataset.menuAction === 'checkAll') {
        startModelCheck(channelId);
    }
}

// Remembers the model for the channel's probes (undefined: the server's own choice).
function chooseModel(channelId, model) {
    if (model === undefined) {
        chosenModels.delete(channelId);
    } else {
        chosenModels.set(channelId, model);
    }
    closeModelMenu(false);
    const row = rowsById.get(channelId);
    if (row) {
        const button = row.querySelector('.model-btn');
        showModelChoice(button, model);
        row.drawn.model = model;
        if (button.isConnected) {
            button.focus();
        }
    }
}
