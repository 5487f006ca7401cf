// Fetches and reads the dashboard's large JSON answers (the channel list, the probe history) off
// the page's thread: a list of thousands of channels takes long to decode and parse, and the
// page should stay responsive meanwhile. The answer's data is handed back in parts of at most
// `partSize` entries, each a message of its own holding the part as JSON text, so that taking
// them in is never one long task (the page parses a part of JSON text faster than it takes in
// the same entries as a cloned message).
//
// Request: { id, url } to fetch the URL, or { id, body } with the answer's bytes (an
// ArrayBuffer) when the page has fetched it. Replies, in order: { id, part } for each part of
// `data` (the JSON text of an array of the array's elements, or of an object's [key, value]
// pairs), then { id, done: true, answer, kind } where `answer` is the envelope without `data`
// and `kind` is "array", "object" or "value" (then `answer.data` is the data itself); or
// { id, done: true, error } when the request failed or the answer is not a JSON object.

const partSize = 1000;

self.onmessage = async (event) => {
    const { id, url, body } = event.data;
    let answer;
    try {
        if (body !== undefined) {
            answer = JSON.parse(new TextDecoder().decode(body));
        } else {
            const response = await fetch(url, { credentials: 'same-origin' });
            answer = await response.json();
        }
        if (answer === null || typeof answer !== 'object') {
            throw new TypeError('answer is not a JSON object');
        }
    } catch (error) {
        self.postMessage({ id, done: true, error: String(error && error.message) });
        return;
    }
    const data = answer.data;
    let kind = 'value';
    let entries = null;
    if (Array.isArray(data)) {
        kind = 'array';
        entries = data;
    } else if (data !== null && typeof data === 'object') {
        kind = 'object';
        entries = Object.entries(data);
    }
    if (entries !== null) {
        delete answer.data;
        for (let start = 0; start < entries.length; start += partSize) {
            self.postMessage({ id, part: JSON.stringify(entries.slice(start, start + partSize)) });
        }
    }
    self.postMessage({ id, done: true, answer, kind });
};
