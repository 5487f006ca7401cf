// Small helpers for markup and for what the operator is told.

// Text as HTML: &, < and > (and no-break spaces) become character references; null gives "".
export function escapeHtml(text) {
    if (text === null || text === undefined) {
        return '';
    }
    const div = document.createElement('div');
    div.textContent = text;
    return div.innerHTML;
}

// Text for a double-quoted attribute value.
export function escapeAttribute(text) {
    return String(text ?? '')
        .replace(/&/g, '&amp;')
        .replace(/"/g, '&quot;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;');
}

// The first element of a piece of markup.
export function rowFromHtml(html) {
    const template = document.createElement('template');
    template.innerHTML = html;
    return template.content.firstElementChild;
}

// Runs `task` once the browser has drawn a frame (at once in a hidden tab, which draws none). A
// message posted from the frame's callback is handled right after the frame; a timer could wait
// behind the many small tasks that the rendering of new rows posts.
export function afterNextFrame(task) {
    if (document.hidden) {
        setTimeout(task, 0);
        return;
    }
    requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => task();
        channel.port2.postMessage(null);
    });
}

// The channel id of the table row that holds `element` ("channel-row-<id>").
export function rowChannelId(element) {
    return Number(element.closest('tr').id.slice('channel-row-'.length));
}

export function showSuccess(message) {
    console.log('Success:', message);
}

export function showError(message) {
    alert(message);
}
