// What the dashboard's modules share for the life of the page; nothing is stored in the browser.
// Each module keeps whatever else it needs to itself.

export const state = {
    // Channel records as the last successful list load returned them, in the server's order.
    channels: [],
    // The records of `channels` by id.
    channelsById: new Map(),
    // Per record: its tags, primary tag and the lower-cased text the search looks in.
    channelInfo: new WeakMap(),
    // Active filter: "all", "enabled", "disabled" or "auto-disabled".
    currentTab: 'enabled',
    // The search box's text, trimmed and lower-cased; empty shows everything.
    searchText: '',
    // "group" (by tag, the default), "response", "tested" or "id".
    sortMode: 'group',
    // The channels of the current view in table order, and its groups by label.
    shownChannels: [],
    shownGroups: new Map(),
    // Whether the table has shown a loaded list yet.
    listRendered: false,
    // Whether a bulk status change is under way.
    bulkStatusBusy: false
};

// Ids of the channels whose probe is in flight.
export const testingChannels = new Set();
// Ids of the selected channels.
export const selectedChannels = new Set();
// Model chosen for a channel's probes; a channel without an entry uses the server's choice.
export const chosenModels = new Map();

// Table rows made so far, by channel id; a row stays while its channel is in the list.
export const rowsById = new Map();
// Group header rows by label.
export const groupRows = new Map();
// Rows whose content is being drawn (near the viewport), for strip and clock updates.
export const drawnRows = new Set();
