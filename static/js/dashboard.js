// Dashboard: channel table with tag groups and tab filter, counters, status changes, probes with
// a results panel, and sign-out; for fleets of thousands of channels also search and sort, row
// selection with bulk enable, disable and test, batch probes with a progress bar, a model choice
// per channel, heartbeat strips of recent probe results and an automatic refresh; and the events
// view: who changed which channel's status, when and why; and a channel's detail view.
//
// This file is the entry of the modules under dashboard/ (each with one job, see there). It binds
// the page's events: buttons carry their action in `data-action` and one click listener runs it,
// so the page needs no inline handlers. The functions that the page has always offered stay
// callable as globals on `window`.

import { state, testingChannels } from './dashboard/state.js';
import {
    filterChannels,
    getChannelTags,
    getPrimaryTag,
    groupChannelsByTag,
    tagRules,
    updateStats
} from './dashboard/channels.js';
import { escapeHtml, rowChannelId, showError, showSuccess } from './dashboard/dom.js';
import { getStatusBadge, getStatusButton, renderChannelRow } from './dashboard/markup.js';
import { followScroll, renderChannels, switchTab } from './dashboard/table.js';
import { loadChannels, refreshChannels, setAutoRefresh } from './dashboard/refresh.js';
import { setSelectedStatus, toggleStatus } from './dashboard/status.js';
import { addTestResult, clearTestResults, testChannel } from './dashboard/probes.js';
import { closeBatchProgress, stopBatchTest, testAllShown, testSelected } from './dashboard/batch.js';
import { clearSelection, onTableChange, selectChannels } from './dashboard/selection.js';
import { onTableClick, placeModelMenu } from './dashboard/model-menu.js';
import { closeModelCheck, sectionChannelId, stopModelCheck } from './dashboard/model-check.js';
import {
    onRowVisibility,
    onStripFocusOut,
    onStripKey,
    onStripPointer,
    onStripPointerOut,
    redrawClocks
} from './dashboard/heartbeat.js';
import { logout } from './dashboard/session.js';
import { refreshEvents, setEventsAutoRefresh, setEventsChannel } from './dashboard/events.js';
import { pauseSweeps, refreshPause, resumeSweeps, setPauseAutoRefresh } from './dashboard/pause.js';
import { onNameClick, openChannelDetail } from './dashboard/detail.js';

// What a click on an element with `data-action` does; `target` is that element. The buttons of
// a channel's row act on the row's channel.
const actions = {
    logout: () => logout(),
    refreshChannels: () => {
        refreshChannels();
        refreshEvents();
        refreshPause();
    },
    switchTab: (target) => switchTab(target.dataset.tab, target),
    clearTestResults: () => clearTestResults(),
    testAllShown: () => testAllShown(),
    testSelected: () => testSelected(),
    setSelectedStatus: (target) => setSelectedStatus(Number(target.dataset.status)).then(() => refreshEvents()),
    clearSelection: () => clearSelection(),
    stopBatchTest: () => stopBatchTest(),
    closeBatchProgress: () => closeBatchProgress(),
    toggleStatus: (target) =>
        toggleStatus(rowChannelId(target), Number(target.dataset.status)).then(() => refreshEvents()),
    testChannel: (target) => testChannel(rowChannelId(target)),
    stopModelCheck: (target) => stopModelCheck(sectionChannelId(target)),
    closeModelCheck: (target) => closeModelCheck(sectionChannelId(target)),
    refreshEvents: () => refreshEvents(true),
    pauseSweeps: () => pauseSweeps().then(() => refreshEvents()),
    resumeSweeps: () => resumeSweeps().then(() => refreshEvents()),
    openChannelDetail: (target) => openChannelDetail(rowChannelId(target), target)
};

function onClick(event) {
    const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    const action = target && Object.hasOwn(actions, target.dataset.action) ? actions[target.dataset.action] : null;
    if (action) {
        action(target);
    }
}

function setUpControls() {
    document.addEventListener('click', onClick);

    const search = document.getElementById('channelSearch');
    search.addEventListener('input', () => {
        state.searchText = search.value.trim().toLowerCase();
        renderChannels();
    });
    document.getElementById('sortMode').addEventListener('change', (event) => {
        state.sortMode = event.target.value;
        renderChannels();
    });
    document.getElementById('autoRefresh').addEventListener('change', (event) => {
        setAutoRefresh(Number(event.target.value));
        setEventsAutoRefresh(Number(event.target.value));
        setPauseAutoRefresh(Number(event.target.value));
    });
    const eventsChannel = document.getElementById('eventsChannel');
    // The filter applies on Enter (or leaving the box), and at once when the box is emptied.
    eventsChannel.addEventListener('change', () => setEventsChannel(eventsChannel.value));
    eventsChannel.addEventListener('input', () => {
        if (eventsChannel.value === '') {
            setEventsChannel('');
        }
    });
    document.getElementById('selectAllShown').addEventListener('change', (event) => {
        selectChannels(state.shownChannels, event.target.checked);
    });
    document.getElementById('failuresOnly').addEventListener('change', (event) => {
        document.querySelector('.right-panel').classList.toggle('failures-only', event.target.checked);
    });

    const tbody = document.getElementById('channelTableBody');
    tbody.addEventListener('change', onTableChange);
    tbody.addEventListener('click', onTableClick);
    tbody.addEventListener('click', onNameClick);
    tbody.addEventListener('contentvisibilityautostatechange', onRowVisibility);
    tbody.addEventListener('pointermove', onStripPointer);
    tbody.addEventListener('pointerout', onStripPointerOut);
    tbody.addEventListener('keydown', onStripKey);
    tbody.addEventListener('focusout', onStripFocusOut);
    document.addEventListener('scroll', placeModelMenu, true);
    window.addEventListener('resize', placeModelMenu);
    document.addEventListener('scroll', followScroll, { capture: true, passive: true });
    window.addEventListener('resize', followScroll);
    setInterval(redrawClocks, 60000);
}

// The dashboard's functions and its page-lifetime state, for anyone who calls or reads them
// from outside the modules (the browser's console, tests, other scripts).
Object.assign(window, {
    addTestResult,
    clearSelection,
    clearTestResults,
    closeBatchProgress,
    escapeHtml,
    filterChannels,
    getChannelTags,
    getPrimaryTag,
    getStatusBadge,
    getStatusButton,
    groupChannelsByTag,
    loadChannels,
    logout,
    refreshChannels,
    refreshEvents,
    renderChannelRow,
    renderChannels,
    setSelectedStatus,
    showError,
    showSuccess,
    stopBatchTest,
    switchTab,
    tagRules,
    testAllShown,
    testChannel,
    testSelected,
    toggleStatus,
    updateStats
});
Object.defineProperties(window, {
    channels: { get: () => state.channels, configurable: true },
    currentTab: { get: () => state.currentTab, configurable: true },
    testingChannels: { get: () => testingChannels, configurable: true }
});

document.addEventListener('DOMContentLoaded', function () {
    setUpControls();
    loadChannels();
    refreshEvents();
    refreshPause();
});
