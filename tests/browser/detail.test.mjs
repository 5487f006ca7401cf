// A channel's detail view in Chromium against the real server with a store of its own: opened by
// keyboard from the details button (and by a click on the name), its last results as recorded
// (a probe refused with 401 shows as class auth), uptime figures of seeded rollups, the daily
// bar, events, the models' check inside it; Escape closes it and the focus returns; readable in
// the dark scheme; nothing wider than a 390px phone. With TESSAVI_DETAIL_SCREENSHOT set, the
// view's screenshot is also written to that path (the README's docs/detail-view.png).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack, storeDatabase } from './harness.mjs';

const hour = 3600;
const day = 86400;
let now = Math.floor(Date.now() / 1000);

// The seeded figures hold for the hour and the UTC day they were seeded in: a test that would
// run across the turn of an hour starts after it instead.
async function awayFromHourTurn() {
    const left = hour - (Math.floor(Date.now() / 1000) % hour);
    if (left < 120) {
        await new Promise((resolve) => setTimeout(resolve, (left + 1) * 1000));
    }
    now = Math.floor(Date.now() / 1000);
}

// Channel 1's daily rollups, today first: [probes, failures]; null: no row that day.
const daily = Array.from({ length: 30 }, (_, k) => {
    if (k === 20) {
        return null;
    }
    const failures = { 0: 1, 2: 2, 5: 10, 7: 1, 11: 3, 12: 40, 15: 1, 18: 2, 23: 1, 26: 5 }[k] ?? 0;
    return [k === 0 ? 144 : 288, failures];
});
// Channel 1's hourly rollups of the last 24 hours: 12 probes each, a failure at hours 3 and 17.
const hourly = Array.from({ length: 24 }, (_, k) => [12, k === 3 || k === 17 ? 1 : 0]);

// A rollup row: counts, then successes by time (60% 250-500 ms, 30% 500-1000, 10% 1-2 s) and a
// few measurements' first tokens and speeds.
function rollupRow(start, probes, failures, measured) {
    const ok = probes - failures;
    const latency = [0, 0, Math.round(ok * 0.6), Math.round(ok * 0.3), 0, 0, 0, 0, 0];
    latency[4] = ok - latency[2] - latency[3];
    const ttft = [0, 0, measured, Math.ceil(measured / 2), 0, 0, 0, 0, 0];
    const speed = [0, 0, 0, Math.ceil(measured / 2), measured, 0, 0, 0, 0];
    return `(1, ${start}, ${probes}, ${failures}, 0, ${[...latency, ...ttft, ...speed].join(', ')})`;
}

function rollupInsert(table, rows) {
    const columns = ['channel_id', 'start', 'probes', 'failures', 'apart'];
    for (const prefix of ['lat_', 'ttft_', 'tps_']) {
        for (let i = 0; i < 9; i++) {
            columns.push(`${prefix}${i}`);
        }
    }
    return `INSERT INTO ${storeDatabase}.${table} (${columns.join(', ')}) VALUES ${rows.join(', ')}`;
}

// Channel 1's last 60 results in the store, one every 10 minutes: successes of varying times,
// two timeouts, a rate limit, an upstream failure, and a measurement now and then.
function resultRows() {
    const rows = [];
    for (let i = 0; i < 60; i++) {
        const time = now - (60 - i) * 600;
        let row = ['probe', 'ok', 1, 300 + ((i * 137) % 900), 'NULL', 'NULL', ''];
        if (i === 7 || i === 33) {
            row = ['probe', 'timeout', 0, 10000, 'NULL', 'NULL', 'Operation timed out after 10000 milliseconds'];
        } else if (i === 21) {
            row = ['probe', 'rate_limited', 0, 180, 'NULL', 'NULL', 'HTTP 429: slow down'];
        } else if (i === 45) {
            row = ['probe', 'upstream', 0, 2300, 'NULL', 'NULL', 'HTTP 502: bad gateway'];
        } else if (i % 10 === 4) {
            row = ['speed', 'ok', 1, 2100 + i * 10, 320 + i * 3, (48 + (i % 7) * 1.5).toFixed(1), ''];
        }
        const [kind, failureClass, ok, ms, ttft, speed, message] = row;
        rows.push(`('0000000000000000', 1, ${time}, '${kind}', '${failureClass}', ${ok}, ${ms}, ${ttft}, ${speed}, '${message}')`);
    }
    return (
        `INSERT INTO ${storeDatabase}.probe_results ` +
        '(origin, channel_id, time, kind, class, ok, ms, ttft_ms, tokens_per_second, message) VALUES ' +
        rows.join(', ')
    );
}

let stack;
let page;

// The dashboard over a service with a store whose rollups and results were seeded.
async function startWithStore() {
    await awayFromHourTurn();
    stack = await startStack(
        'detail',
        (db, upstream) => {
            db.addChannels([
                { id: 1, name: 'qaf-pro 主线', status: 1, response_time: 412, base_url: `${upstream.baseUrl}/both`, models: 'gpt-4o,gpt-4o-mini,claude-3-5-sonnet-latest' },
                { id: 2, name: 'kje-east', status: 1, base_url: `${upstream.baseUrl}/fail` },
                { id: 3, name: 'fyx 海外', status: 1, response_time: 980, base_url: `${upstream.baseUrl}/ok` },
                { id: 4, name: 'jeq-team', status: 1, response_time: 655, base_url: `${upstream.baseUrl}/ok` },
                { id: 5, name: 'team-pro', status: 2, base_url: `${upstream.baseUrl}/ok` },
            ]);
            const today = now - (now % day);
            const thisHour = now - (now % hour);
            db.exec(
                rollupInsert(
                    'rollup_daily',
                    daily.flatMap((d, k) => (d === null ? [] : [rollupRow(today - k * day, d[0], d[1], 6)]))
                )
            );
            db.exec(rollupInsert('rollup_hourly', hourly.map((h, k) => rollupRow(thisHour - k * hour, h[0], h[1], k % 6 === 0 ? 1 : 0))));
            db.exec(resultRows());
        },
        { store: true }
    );
    await signIn(stack.context);
    page = await newPage(stack.context);
    await openDashboard(page);
}

// Uptime as the view shows it, from [probes, failures] rows.
function uptimeText(rows) {
    const kept = rows.filter((r) => r !== null);
    const probes = kept.reduce((sum, r) => sum + r[0], 0);
    const failures = kept.reduce((sum, r) => sum + r[1], 0);
    return `${((Math.round(((probes - failures) / probes) * 10000) / 10000) * 100).toFixed(2)}%${probes} 次`;
}

// WCAG contrast ratio of two "rgb(...)" colours.
function contrast(a, b) {
    const luminance = (rgb) => {
        const [r, g, b2] = rgb
            .match(/\d+(\.\d+)?/g)
            .slice(0, 3)
            .map(Number)
            .map((v) => {
                const c = v / 255;
                return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
            });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
    };
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
}

function isOpen() {
    return page.evaluate(() => document.getElementById('channelDetail')?.open === true);
}

function focusedInDialog() {
    return page.evaluate(() => document.activeElement?.closest('#channelDetail') !== null);
}

// Polls a route (in the page, with its session) until `check` holds for its data.
async function untilAnswer(url, check) {
    const end = Date.now() + 30000;
    for (;;) {
        const data = await page.evaluate(async (u) => (await (await fetch(u)).json()).data, url);
        if (data && check(data)) {
            return;
        }
        assert.ok(Date.now() < end, `${url} never answered as expected: ${JSON.stringify(data)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

async function openByName(id) {
    await page.click(`#channel-row-${id} > td:nth-child(2)`, { position: { x: 4, y: 4 } });
    await page.waitForFunction(() => document.getElementById('channelDetail')?.open === true);
}

// Waits until the view has drawn its results and its uptime.
async function loaded(results) {
    await page.waitForFunction(
        (count) =>
            document.querySelectorAll('#channelDetail .detail-result').length === count &&
            document.querySelectorAll('#channelDetail .detail-uptime tbody tr').length === 3,
        results
    );
}

describe('the detail view with a store', () => {
    before(startWithStore);
    after(async () => {
        await stack?.close();
        stack = undefined;
    });

    test('opens by keyboard with the recorded results, closes with Escape and gives the focus back', async () => {
        await page.click('#test-btn-2');
        await page.waitForSelector('#testResultsPanel .test-result-item.error[data-channel-id="2"]');

        // The store's writer has rolled the result up.
        await untilAnswer('/api/channel/2/uptime', (data) => data.windows['24h'].results === 1);
        await page.focus('#channel-row-2 .detail-btn');
        assert.equal(await page.getAttribute('#channel-row-2 .detail-btn', 'aria-label'), '渠道 #2 的详情');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('channelDetail')?.open === true);
        assert.ok(await focusedInDialog());
        assert.equal(await page.textContent('#detailTitle'), '渠道 #2 - kje-east');
        await loaded(1);
        assert.deepEqual(await page.$$eval('#channelDetail .detail-result', (bars) => bars.map((b) => b.dataset.class)), ['auth']);
        assert.equal(await page.textContent('#channelDetail .detail-legend'), '密钥无效 1');
        assert.match(await page.textContent('#channelDetail .detail-readout'), /^第 1 \/ 1 次 · 最新 · .*密钥无效：/);
        assert.equal(
            await page.$eval('#channelDetail .detail-uptime tr[data-window="24h"] .detail-uptime-value', (td) => td.textContent),
            '0.00%1 次'
        );

        // Tab moves among the view's controls only.
        for (let i = 0; i < 8; i++) {
            await page.keyboard.press('Tab');
            assert.ok(await focusedInDialog(), `after ${i + 1} Tab`);
        }
        await page.keyboard.press('Escape');
        assert.equal(await isOpen(), false);
        // The focus goes back in the dialog's close event, a task of its own.
        await page.waitForFunction(() => document.activeElement === document.querySelector('#channel-row-2 .detail-btn'));
    });

    test("shows the store's uptime, the daily bar, the channel's events and the results drawn by class", async () => {
        // Two operator events of channel 1.
        await page.click('.tab-btn:text-is("全部")');
        for (const text of ['禁用', '启用']) {
            page.confirmAnswers.push(true);
            await page.click(`#channel-row-1 .action-buttons button:text-is("${text}")`);
            await page.waitForFunction((t) => document.querySelector('#channel-row-1 .action-buttons button').textContent !== t, text);
        }

        await untilAnswer('/api/events?channel=1&since=0', (data) => data.length === 2);

        await openByName(1);
        await loaded(60);
        assert.equal(await page.textContent('#channelDetail .detail-source'), '可用率来自存储库的每小时与每日汇总');
        const windows = await page.$$eval('#channelDetail .detail-uptime tbody tr', (rows) =>
            rows.map((r) => [r.dataset.window, r.querySelector('.detail-uptime-value').textContent, r.cells[2].textContent])
        );
        assert.deepEqual(
            windows.map(([name, uptime]) => [name, uptime]),
            [
                ['24h', uptimeText(hourly)],
                ['7d', uptimeText(daily.slice(0, 7))],
                ['30d', uptimeText(daily)],
            ]
        );
        for (const [name, , quantiles] of windows) {
            assert.match(quantiles, /^\d+ms \/ \d/, name);
        }

        // 30 days, oldest first: the day without a row is empty, the day with 40 failures poor.
        const days = await page.$$eval('#channelDetail .detail-day', (bars) => bars.map((b) => b.getAttribute('class')));
        assert.equal(days.length, 30);
        assert.equal(days[29 - 20], 'detail-day none');
        assert.equal(days[29 - 12], 'detail-day poor');
        assert.equal(days[29 - 1], 'detail-day good');

        const classes = await page.$$eval('#channelDetail .detail-result', (bars) => bars.map((b) => b.dataset.class));
        assert.deepEqual([classes[7], classes[21], classes[33], classes[45], classes[59]], ['timeout', 'rate_limited', 'timeout', 'upstream', 'ok']);
        assert.equal(await page.textContent('#channelDetail .detail-legend'), '成功 56超时 2限流 1上游错误 1其中测速 6');
        assert.match(await page.textContent('#channelDetail .detail-last'), /^最近一次测速：首字 \d+ms · \d+\.\d tok\/s/);

        // The arrow keys read the results one by one.
        await page.focus('#channelDetail .detail-results');
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('ArrowLeft');
        assert.match(await page.textContent('#channelDetail .detail-readout'), /^第 58 \/ 60 次 · /);
        await page.keyboard.press('Home');
        assert.match(await page.textContent('#channelDetail .detail-readout'), /^第 1 \/ 60 次 · /);

        await page.waitForFunction(() => document.querySelectorAll('#channelDetail .detail-events .event-item').length === 2);
        assert.deepEqual(
            await page.$$eval('#channelDetail .detail-events .event-change', (e) => e.map((x) => x.textContent)),
            ['禁用 → 启用', '启用 → 禁用']
        );
    });

    test("runs the models' check and the measurement inside the view; the check stays beside the results once closed", async () => {
        page.confirmAnswers.push(true);
        await page.click('#channelDetail [data-detail-action="checkAll"]');
        await page.waitForFunction(
            () => document.querySelectorAll('#channelDetail .detail-model-checks .model-check-result.ok').length === 3
        );
        await page.click('#channelDetail [data-detail-action="speed"]');
        await page.waitForSelector('#channelDetail .model-check-speed.ok');
        assert.match(await page.textContent('#channelDetail .model-check-speed.ok'), /首字 .* tok\/s/);
        // The measurement is among the results drawn once the view reloads.
        await page.waitForFunction(() =>
            document.querySelector('#channelDetail .detail-result:last-of-type')?.classList.contains('measured')
        );

        await page.keyboard.press('Escape');
        assert.equal(await isOpen(), false);
        // The dialog's close event, which moves the check back, comes in a task of its own.
        await page.waitForFunction(
            () => document.querySelectorAll('#modelChecks .model-check[data-channel-id="1"] .model-check-row').length === 4
        );
        assert.equal(await page.$eval('#modelChecks', (c) => c.hidden), false);
    });

    test('readable in the dark scheme, and no wider than a 390px phone', async () => {
        const look = () =>
            page.evaluate(() => {
                const style = (s) => getComputedStyle(document.querySelector(s));
                return {
                    card: style('#channelDetail').backgroundColor,
                    title: style('#detailTitle').color,
                    readout: style('#channelDetail .detail-readout').color,
                    cell: style('#channelDetail .detail-uptime td').color,
                    timeout: style('#channelDetail .detail-result.cls-timeout').fill,
                    good: style('#channelDetail .detail-day.good').fill,
                };
            });
        await openByName(1);
        await loaded(60);
        await page.emulateMedia({ colorScheme: 'light' });
        const light = await look();
        await page.emulateMedia({ colorScheme: 'dark' });
        const dark = await look();
        for (const what of Object.keys(light)) {
            assert.notEqual(dark[what], light[what], what);
        }
        for (const scheme of [light, dark]) {
            for (const what of ['title', 'readout', 'cell']) {
                assert.ok(contrast(scheme[what], scheme.card) >= 4.5, `${what}: ${scheme[what]} on ${scheme.card}`);
            }
            assert.ok(contrast(scheme.timeout, scheme.card) >= 2, `a bar stands out: ${scheme.timeout} on ${scheme.card}`);
        }

        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await page.setViewportSize({ width: 390, height: 844 });
            const phone = await page.evaluate(() => {
                const view = document.getElementById('channelDetail');
                const width = document.documentElement.clientWidth;
                const box = view.getBoundingClientRect();
                return {
                    width,
                    page: document.documentElement.scrollWidth,
                    view: [box.left, box.right],
                    scroll: [view.scrollWidth, view.clientWidth],
                    outside: [...view.querySelectorAll('*')]
                        .filter((e) => {
                            const b = e.getBoundingClientRect();
                            return b.width > 0 && (b.left < box.left - 0.5 || b.right > box.right + 0.5);
                        })
                        .map((e) => e.className.baseVal ?? e.className),
                };
            });
            assert.ok(phone.page <= phone.width, `${scheme}: page ${phone.page}px wide`);
            assert.ok(phone.view[0] >= 0 && phone.view[1] <= phone.width, `${scheme}: view at ${phone.view}`);
            assert.ok(phone.scroll[0] <= phone.scroll[1], `${scheme}: view scrolls sideways ${phone.scroll}`);
            assert.deepEqual(phone.outside, [], scheme);
            await page.screenshot({ path: path.join(stack.artifacts, `detail-390-${scheme}.png`) });
        }

        await page.setViewportSize({ width: 1280, height: 1180 });
        for (const scheme of ['dark', 'light']) {
            await page.emulateMedia({ colorScheme: scheme });
            await page.screenshot({ path: path.join(stack.artifacts, `detail-1280-${scheme}.png`) });
        }
        if (process.env.TESSAVI_DETAIL_SCREENSHOT) {
            fs.copyFileSync(path.join(stack.artifacts, 'detail-1280-light.png'), process.env.TESSAVI_DETAIL_SCREENSHOT);
        }
        await page.keyboard.press('Escape');
        await page.setViewportSize({ width: 1400, height: 900 });
    });
});

describe('the detail view without a store', () => {
    before(async () => {
        await awayFromHourTurn();
        stack = await startStack('detail-memory', (db, upstream) => {
            db.addChannels([{ id: 7, name: 'fyx 内存', status: 1, base_url: `${upstream.baseUrl}/ok` }]);
        });
        await signIn(stack.context);
        page = await newPage(stack.context);
        await openDashboard(page);
    });
    after(async () => {
        await stack?.close();
    });

    test('shows what memory holds, and says so', async () => {
        for (let i = 0; i < 2; i++) {
            await page.click('#test-btn-7');
            await page.waitForFunction(() => document.querySelector('#test-btn-7').textContent === '测试');
        }
        await openByName(7);
        await loaded(2);
        assert.equal(
            await page.textContent('#channelDetail .detail-source'),
            '未配置存储库：可用率只按本进程内存中的最近结果计算，重启后清空'
        );
        assert.deepEqual(
            await page.$$eval('#channelDetail .detail-uptime tbody .detail-uptime-value', (cells) => cells.map((c) => c.textContent)),
            ['100.00%2 次', '100.00%2 次', '100.00%2 次']
        );
        const days = await page.$$eval('#channelDetail .detail-day', (bars) => bars.map((b) => b.getAttribute('class')));
        assert.deepEqual(days, [...Array(29).fill('detail-day none'), 'detail-day good']);
        assert.equal(await page.textContent('#channelDetail .detail-events-status'), '暂无事件');
        await page.keyboard.press('Escape');
        assert.equal(await isOpen(), false);
    });
});
