// Calls of the API: every answer is read as a JSON object (the envelope), whatever its status.

// Fetches a URL and reads the answer as a JSON object; throws when the request fails or the
// answer is not a JSON object (for example the sign-in page after the session has ended).
export async function fetchJson(url, options) {
    const response = await fetch(url, options);
    const result = await response.json();
    if (result === null || typeof result !== 'object') {
        throw new TypeError('answer is not a JSON object');
    }
    return result;
}

// The channel list and the probe history can be megabytes of JSON: a worker fetches and parses
// them, and hands the data over in parts (static/js/dashboard-worker.js). Where no worker can
// run, they are read here as any other answer.
let answerWorker = null;
const answerRequests = new Map();
let answerRequestId = 0;

// Answers smaller than this are parsed on the page's thread: quicker than a round through the
// worker, and short enough not to hold the page.
const workerAnswerBytes = 1 << 20;

function startWorker() {
    if (answerWorker === null) {
        try {
            answerWorker = new Worker('/static/js/dashboard-worker.js');
            answerWorker.onmessage = onWorkerAnswer;
            answerWorker.onerror = onWorkerFailure;
        } catch (error) {
            answerWorker = false;
        }
    }
    return answerWorker !== false;
}

// Resolves to the answer object of a GET, or throws as fetchJson does.
export function fetchLargeJson(url) {
    if (!startWorker()) {
        return fetchJson(url);
    }
    return askWorker({ url: url }, () => fetchJson(url));
}

// Fetches a URL on the page's thread (so that a preload of the page's head is used) and reads
// the answer as fetchJson does; a large answer is parsed by the worker.
export async function fetchJsonParsedAside(url) {
    const response = await fetch(url);
    const body = await response.arrayBuffer();
    if (body.byteLength >= workerAnswerBytes && startWorker()) {
        // The bytes move to the worker; should it not run, the answer is fetched again here.
        return askWorker({ body: body }, () => fetchJson(url), [body]);
    }
    return parseAnswer(body);
}

function parseAnswer(body) {
    const result = JSON.parse(new TextDecoder().decode(body));
    if (result === null || typeof result !== 'object') {
        throw new TypeError('answer is not a JSON object');
    }
    return result;
}

// `again` reads the answer here if the worker turns out not to run.
function askWorker(request, again, transfer = []) {
    return new Promise((resolve, reject) => {
        const id = ++answerRequestId;
        answerRequests.set(id, { again: again, resolve: resolve, reject: reject, parts: [] });
        answerWorker.postMessage({ id: id, ...request }, transfer);
    });
}

function onWorkerAnswer(event) {
    const message = event.data;
    const request = answerRequests.get(message.id);
    if (!request) {
        return;
    }
    if (!message.done) {
        request.parts.push(JSON.parse(message.part));
        return;
    }
    answerRequests.delete(message.id);
    if (message.error !== undefined) {
        request.reject(new TypeError(message.error));
        return;
    }
    const answer = message.answer;
    if (message.kind === 'array') {
        answer.data = request.parts.flat();
    } else if (message.kind === 'object') {
        answer.data = Object.fromEntries(request.parts.flat());
    }
    request.resolve(answer);
}

// The worker could not start: from now on, and for the requests it had, read answers here.
function onWorkerFailure(event) {
    event.preventDefault();
    answerWorker.terminate();
    answerWorker = false;
    for (const request of answerRequests.values()) {
        Promise.resolve()
            .then(request.again)
            .then(request.resolve, request.reject);
    }
    answerRequests.clear();
}
