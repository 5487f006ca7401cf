// The dashboard at fleet scale in headless Chromium: the real service and a private MariaDB
// (the browser tests' harness), N channels inserted with multi-row INSERTs, and these figures
// for each N:
//
//   load        from navigation start (from a blank page): "answer" the arrival of the
//               /api/channels answer (its responseEnd); "first rows after answer" the end of the
//               first frame with any channel row, counted from the answer's arrival; "all
//               reachable" the end of the frame after which every row of the first view (the
//               "启用" tab) can be reached: all of them in the table, or, for a windowed view, the
//               table windowed over the view's full count; "longest task" the longest task (Long
//               Tasks API) from navigation start until a second after the rows were reachable,
//               the probe history's handling included.
//   tab switch  a click on a tab to the end of the next frame (5 switches: 全部, 禁用, 自动禁用,
//               启用, 全部); "complete": to the end of the frame after which the view is
//               reachable as above.
//   search      a keystroke in the search box to the end of the next frame, as for the tabs;
//               typing "kvoa" and deleting it again (8 keystrokes) on the "全部" tab.
//   refresh     the longest task from a click on "刷新列表" until the table is quiet again: with
//               the same data, and after a change of every response time and of a tenth of the
//               statuses in the database.
//
// Loads are taken in interleaved rounds: each round loads the page once per variant (the
// current page and, with BENCH_BASELINE_REF, the page of that commit), so that a change in the
// machine's load touches all alike; figures are the median of the rounds (range in brackets).
// Every figure is taken from the page's own clock: the event's timestamp, then a frame callback
// followed by a posted message (handled once the frame has been produced).
//
//   node bench/dashboard.mjs [N...]                      default: 1000 10000 50000
//   BENCH_ROUNDS=5               rounds of page loads (default 5)
//   BENCH_BASELINE_REF=<commit>  also measures the page of that commit (its template and every
//                                file under static/ served in place of the built-in ones)
//   BENCH_SIMULATED_HISTORY=1    answers GET /api/channels/history in the browser with 60 results
//                                for every channel (a service without the route answers 404 and
//                                the page draws no strips); figures so taken are marked as such
//
// Needs TESSAVI_BIN and TESSAVI_HASH_PASSWORD (bench/dashboard.sh sets them) and port 8080 of its
// own (bench/dashboard.sh runs it in a network namespace).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Database, Server, baseUrl, launchBrowser, sqlString } from '../tests/browser/harness.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) {
    sizes.push(1000, 10000, 50000);
}
const runs = Number(process.env.BENCH_ROUNDS || 5);
const baselineRef = process.env.BENCH_BASELINE_REF || '';
const simulatedHistory = process.env.BENCH_SIMULATED_HISTORY === '1';
const outDir = process.env.TESSAVI_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'tessavi-bench-dashboard-'));
fs.mkdirSync(outDir, { recursive: true });
const account = { username: 'operator', password: 'bench-operator-pw' };

const prefixes = ['qaf', 'kje', 'fyx', 'jeq', 'qj', 'xv', 'kvoa', 'kvoe', 'team', 'plain'];

// N channels shaped like a relay's: tags from the names, mixed statuses, model lists, measured
// response times and test times.
function seedChannels(db, count) {
    db.exec('DELETE FROM channels');
    const now = Math.floor(Date.now() / 1000);
    const rows = [];
    const statuses = [];
    for (let id = 1; id <= count; id++) {
        const status = id % 7 === 0 ? 2 : id % 11 === 0 ? 3 : 1;
        statuses.push(status);
        const prefix = prefixes[id % prefixes.length];
        const name = `${prefix}-${id % 3 ? 'openai' : 'azure'}${id % 13 === 0 ? '-pro' : ''}-渠道-${String(id).padStart(5, '0')}`;
        rows.push(
            `(${id}, ${sqlString(name)}, ${status}, ${sqlString(`sk-bench-${id}`)}, ` +
                `${sqlString(`https://api${id % 17}.upstream.example/v1`)}, ` +
                `${id % 2 ? sqlString('gpt-4o-mini') : 'NULL'}, ` +
                `'gpt-4o,gpt-4o-mini,gpt-4-turbo,o1-mini', ${300 + (id % 900)}, ${now - (id % 5000) * 60}, ${now - 86400})`
        );
    }
    for (let start = 0; start < rows.length; start += 10000) {
        db.exec(
            'INSERT INTO channels (id, name, status, `key`, base_url, test_model, models, response_time, test_time, created_time) VALUES ' +
                rows.slice(start, start + 10000).join(',')
        );
    }
    return {
        all: count,
        enabled: statuses.filter((s) => s === 1).length,
        disabled: statuses.filter((s) => s === 2).length,
        'auto-disabled': statuses.filter((s) => s === 3).length,
    };
}

// Installed before the page's own scripts: long tasks, and a probe that resolves at the end of
// the frame after which the table holds `expected` channel rows (or, when the page shows its
// count, as many rows as it says it shows).
function instrument() {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
            window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
        }
    }).observe({ type: 'longtask', buffered: true });

    // The end of the next frame: a message posted from the frame's callback is handled right after
    // the frame's rendering task (a timer could wait behind tasks that the rendering posted).
    const endOfFrame = (resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(0);
    };
    const afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => endOfFrame(resolve)));
    const rowCount = () => document.getElementsByClassName('channel-row').length;
    const shownCount = (expected) => {
        const count = document.getElementById('filterCount');
        const match = count && /显示 (\d+) \//.exec(count.textContent);
        return match ? Number(match[1]) : expected;
    };
    // Every row of the view can be reached: all are in the table, or the table is windowed
    // (its spacers stand for the rows not in it) over a view of the expected count.
    const reachable = (want) =>
        rowCount() === want || (document.getElementById('channelTableBody').classList.contains('windowed') && rowCount() > 0);
    window.__afterFrame = afterFrame;
    window.__untilRows = (expected) =>
        new Promise((resolve) => {
            const check = () => {
                const want = shownCount(expected);
                if (want > 0 && reachable(want)) {
                    endOfFrame(resolve);
                } else {
                    requestAnimationFrame(check);
                }
            };
            requestAnimationFrame(check);
        });
    window.__firstRows = new Promise((resolve) => {
        const check = () => (rowCount() > 0 ? endOfFrame(resolve) : requestAnimationFrame(check));
        requestAnimationFrame(check);
    });
    // The timestamp of the last click or key press and the end of the frame after it.
    window.__lastInput = null;
    const onInput = (event) => {
        const entry = { at: event.timeStamp, frame: afterFrame() };
        window.__lastInput = entry;
    };
    document.addEventListener('click', onInput, true);
    document.addEventListener('keydown', onInput, true);
}

function median(values) {
    const sorted = values.slice().sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const ms = (v) => `${Math.round(v)} ms`;

async function preparePage(context, variant) {
    const page = await context.newPage();
    page.on('dialog', (dialog) => dialog.accept());
    page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
    await page.addInitScript(instrument);
    if (variant.files) {
        const { statics, html } = variant.files;
        await page.route('**/static/**', (r) => {
            const file = new URL(r.request().url()).pathname.slice(1);
            if (!statics.has(file)) {
                return r.fulfill({ status: 404, body: '' });
            }
            const type = file.endsWith('.css') ? 'text/css' : 'text/javascript';
            return r.fulfill({ contentType: `${type}; charset=utf-8`, body: statics.get(file) });
        });
        await page.route('**/dashboard', (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: html }));
    }
    if (simulatedHistory) {
        await page.route('**/api/channels/history', async (route) => {
            const list = await (await context.request.get(`${baseUrl}/api/channels`)).json();
            const now = Math.floor(Date.now() / 1000);
            const data = {};
            for (const c of list.data) {
                data[c.id] = Array.from({ length: 60 }, (_, i) => [now - (60 - i) * 60, (c.id + i) % 9 ? 1 : 0, 200 + ((c.id * 7 + i * 131) % 3000), (c.id + i) % 9 ? '' : 'API 返回错误 (状态码: 500): upstream failed']);
            }
            await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data, success: true }) });
        });
    }
    return page;
}

async function measureLoad(page, expected) {
    // The page measured is the one shown: a tab in the background gets its frames throttled.
    await page.bringToFront();
    await page.goto('about:blank');
    await page.goto(`${baseUrl}/dashboard`);
    const [complete, first] = await page.evaluate(async (n) => [await window.__untilRows(n), await window.__firstRows], expected);
    await page.waitForTimeout(1000);
    return page.evaluate(
        ([complete, first]) => {
            const answer = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/channels');
            return {
                complete,
                first,
                answer: answer ? answer.responseEnd : NaN,
                longest: Math.max(0, ...window.__longTasks.map((t) => t.duration)),
            };
        },
        [complete, first]
    );
}

// Runs `act` (a click or key press) and returns the input's timestamp, the end of the frame after
// it, and the end of the frame after which the table is complete.
async function measureInput(page, act, expected) {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    await page.evaluate(() => (window.__lastInput = null));
    await act();
    return page.evaluate(async (n) => {
        const input = window.__lastInput;
        const frame = await input.frame;
        const complete = await window.__untilRows(n);
        return { frame: frame - input.at, complete: complete - input.at };
    }, expected);
}

async function measureRefresh(page, expected) {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const from = await page.evaluate(() => performance.now());
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/channels'));
    await page.click('.toolbar .btn-primary');
    await answer;
    await page.evaluate((n) => window.__untilRows(n), expected);
    await page.waitForTimeout(1500);
    return page.evaluate((start) => {
        const tasks = window.__longTasks.filter((t) => t.start >= start);
        return { longest: Math.max(0, ...tasks.map((t) => t.duration)), count: tasks.length };
    }, from);
}

// Page loads in interleaved rounds: each round loads every variant's page once.
async function benchLoads(pages, count, counts) {
    const results = pages.map(({ variant }) => ({ variant: variant.name, channels: count, loads: [] }));
    for (let round = 0; round < runs; round++) {
        for (const [i, { page }] of pages.entries()) {
            results[i].loads.push(await measureLoad(page, counts.enabled));
        }
    }
    for (const [i, { page, variant }] of pages.entries()) {
        const r = results[i];
        r.load = r.loads.map((l) => l.complete);
        r.firstRows = r.loads.map((l) => l.first);
        r.firstAfterAnswer = r.loads.map((l) => l.first - l.answer);
        r.answer = r.loads.map((l) => l.answer);
        r.loadLongest = r.loads.map((l) => l.longest);
        await page.screenshot({ path: path.join(outDir, `${variant.name}-${count}.png`) });
    }
    return results;
}

async function benchInputs(page, db, result, counts) {
    await page.bringToFront();
    const tabs = [
        ['全部', 'all'],
        ['禁用', 'disabled'],
        ['自动禁用', 'auto-disabled'],
        ['启用', 'enabled'],
        ['全部', 'all'],
    ];
    result.tabs = [];
    for (const [text, key] of tabs) {
        result.tabs.push(await measureInput(page, () => page.click(`.tab-btn:text-is("${text}")`), counts[key]));
    }

    if (await page.$('#channelSearch')) {
        await page.focus('#channelSearch');
        result.search = [];
        for (const key of ['k', 'v', 'o', 'a', 'Backspace', 'Backspace', 'Backspace', 'Backspace']) {
            result.search.push(await measureInput(page, () => page.keyboard.press(key), counts.all));
        }
    }

    result.refreshSame = await measureRefresh(page, counts.all);
    db.exec(
        'UPDATE channels SET response_time = response_time + 1, test_time = test_time + 60, ' +
            'status = IF(id % 10 = 3, IF(status = 1, 2, 1), status)'
    );
    const changed = { ...counts };
    result.refreshChanged = await measureRefresh(page, changed.all);
    db.exec('UPDATE channels SET status = IF(id % 10 = 3, IF(status = 1, 2, 1), status)');
    await page.close();
    return result;
}

function summarize(r) {
    const lines = [];
    const range = (values) => `${ms(median(values))} (${ms(Math.min(...values))}–${ms(Math.max(...values))})`;
    lines.push(`== ${r.variant}, ${r.channels} channels${simulatedHistory ? ', simulated history' : ''}`);
    lines.push(`load: answer arrived   ${range(r.answer)}`);
    lines.push(`load: first rows after the answer  ${range(r.firstAfterAnswer)}`);
    lines.push(`load to first rows     ${range(r.firstRows)}`);
    lines.push(`load to all reachable  ${range(r.load)}`);
    lines.push(`load: longest task     ${range(r.loadLongest)}`);
    lines.push(`tab switch, next frame ${range(r.tabs.map((t) => t.frame))}   [${r.tabs.map((t) => Math.round(t.frame)).join(', ')}]`);
    lines.push(`tab switch, complete   ${range(r.tabs.map((t) => t.complete))}   [${r.tabs.map((t) => Math.round(t.complete)).join(', ')}]`);
    if (r.search) {
        lines.push(`search key, next frame ${range(r.search.map((t) => t.frame))}   [${r.search.map((t) => Math.round(t.frame)).join(', ')}]`);
        lines.push(`search key, complete   ${range(r.search.map((t) => t.complete))}   [${r.search.map((t) => Math.round(t.complete)).join(', ')}]`);
    }
    lines.push(`refresh, same data: longest task ${ms(r.refreshSame.longest)} (${r.refreshSame.count} long tasks)`);
    lines.push(`refresh, changed data: longest task ${ms(r.refreshChanged.longest)} (${r.refreshChanged.count} long tasks)`);
    return lines.join('\n');
}

function filesOf(ref) {
    const git = (...args) => execFileSync('git', args, { encoding: 'utf8', maxBuffer: 64 << 20 });
    const statics = new Map();
    for (const file of git('ls-tree', '-r', '--name-only', ref, 'static').split('\n').filter(Boolean)) {
        statics.set(file, git('show', `${ref}:${file}`));
    }
    return {
        statics,
        html: git('show', `${ref}:templates/dashboard.html`).replace('{{.username}}', account.username),
    };
}

const db = new Database();
const server = new Server();
let browser;
try {
    await db.start();
    db.addUser({ ...account, role: 100, status: 1 });
    await server.start(db.serviceEnv(), outDir);
    browser = await launchBrowser({ width: 1400, height: 900 });
    const response = await browser.context.request.post(`${baseUrl}/api/login`, { data: account });
    if ((await response.json()).success !== true) {
        throw new Error('sign-in failed');
    }
    const history = await browser.context.request.get(`${baseUrl}/api/channels/history`);
    console.log(`machine: ${os.cpus().length} cores, ${os.cpus()[0].model}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    console.log(`history route: ${history.status() === 404 ? 'absent (404)' : history.status()}${simulatedHistory ? '; simulated in the browser' : ''}`);

    const variants = [{ name: 'current' }];
    if (baselineRef) {
        variants.unshift({ name: `baseline ${baselineRef}`, files: filesOf(baselineRef) });
    }
    const results = [];
    for (const count of sizes) {
        const counts = seedChannels(db, count);
        const pages = [];
        for (const variant of variants) {
            pages.push({ variant, page: await preparePage(browser.context, variant) });
        }
        const loadavgBefore = os.loadavg()[0];
        const loads = await benchLoads(pages, count, counts);
        for (const [i, { page }] of pages.entries()) {
            const result = await benchInputs(page, db, loads[i], counts);
            result.loadavg = [loadavgBefore, os.loadavg()[0]];
            results.push(result);
            console.log(summarize(result));
            console.log(`(1-minute load average before the loads and after this variant: ${result.loadavg.map((l) => l.toFixed(2)).join(', ')})`);
        }
    }
    fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(results, null, 2));

    const verdict = (value, limit) => (value <= limit ? 'met' : 'missed');
    for (const r of results.filter((r) => r.variant === 'current' && r.channels === 10000)) {
        console.log('\n== Goals at 10,000 channels');
        console.log(`first rows after the answer (median)  ${ms(median(r.firstAfterAnswer))}  goal ≤ 500 ms  ${verdict(median(r.firstAfterAnswer), 500)}`);
        console.log(`load to all reachable (median)        ${ms(median(r.load))}  goal ≤ 1500 ms  ${verdict(median(r.load), 1500)}`);
        console.log(`longest task while loading (median)   ${ms(median(r.loadLongest))}  goal ≤ 100 ms  ${verdict(median(r.loadLongest), 100)}`);
        console.log(`tab switch, next frame (median of 5)  ${ms(median(r.tabs.map((t) => t.frame)))}  goal ≤ 100 ms  ${verdict(median(r.tabs.map((t) => t.frame)), 100)}`);
        if (r.search) {
            console.log(`search key, next frame (median of 8)  ${ms(median(r.search.map((t) => t.frame)))}  goal ≤ 100 ms  ${verdict(median(r.search.map((t) => t.frame)), 100)}`);
        }
    }
    for (const r of results.filter((r) => r.variant === 'current' && r.channels === 50000)) {
        console.log('\n== Goal at 50,000 channels');
        const longest = Math.max(...r.loadLongest, r.refreshSame.longest, r.refreshChanged.longest);
        console.log(`longest task (every load and refresh)  ${ms(longest)}  goal ≤ 200 ms  ${verdict(longest, 200)}`);
    }
    console.log(`\nscreenshots and results.json: ${outDir}`);
} finally {
    await browser?.close();
    await server.stop();
    db.stop();
}
