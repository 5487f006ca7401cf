// The checks of a channel's models in Chromium against the real server, the relay's database and
// a fake upstream that holds its answers until released: "测试全部模型" probes every model of
// the list once, never more than four at a time, shows its progress to the total and stops
// starting probes when told; "测速" shows the streaming measurement's answer, or why there is
// none; all of it by keyboard too, and none of it writes the channel's row. The heartbeat
// tooltip tells the rate-limit headroom an upstream reported.

import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack } from './harness.mjs';

const listed = 'm-a, m-b,m-c,m-b,m-d,m-e,m-f,m-g,m-h,m-a,m-i,m-j';
const models = ['m-a', 'm-b', 'm-c', 'm-d', 'm-e', 'm-f', 'm-g', 'm-h', 'm-i', 'm-j'];

let stack;
let page;
// An upstream that reports its rate limits in every answer.
let limited;

before(async () => {
    limited = http.createServer((req, res) => {
        req.resume();
        req.on('end', () => {
            res.writeHead(200, {
                'Content-Type': 'application/json',
                'x-ratelimit-remaining-requests': '499',
                'x-ratelimit-remaining-tokens': '149990',
                'x-ratelimit-reset-requests': '120ms',
                'x-ratelimit-reset-tokens': '1h0m0s',
            });
            res.end('{"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]}');
        });
    });
    await new Promise((resolve) => limited.listen(0, '127.0.0.1', resolve));
    const limitedUrl = `http://127.0.0.1:${limited.address().port}`;
    stack = await startStack('model-check', (db, upstream) => {
        db.addChannels([
            { id: 81, name: 'qaf allmodels', status: 1, base_url: `${upstream.baseUrl}/held/c81`, models: listed, response_time: 4321 },
            { id: 82, name: 'stopcase', status: 1, base_url: `${upstream.baseUrl}/held/c82`, models: listed },
            { id: 83, name: 'speedcase', status: 1, base_url: `${upstream.baseUrl}/ok/c83`, models: 'gpt-4o,claude-3' },
            { id: 84, name: 'nomodels', status: 1, base_url: `${upstream.baseUrl}/ok/c84`, models: '' },
            { id: 85, name: 'headroomcase', status: 1, base_url: limitedUrl, models: '' },
            { id: 86, name: 'streamcase', status: 1, base_url: `${upstream.baseUrl}/stream/c86`, models: 'gpt-4o' },
            { id: 87, name: 'revokedcase', status: 1, base_url: `${upstream.baseUrl}/fail/c87`, models: 'gpt-4o' },
        ]);
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await openDashboard(page);
    await page.click('.tab-btn:text-is("全部")');
});

after(async () => {
    await stack?.close();
    limited?.closeAllConnections();
    await new Promise((resolve) => (limited ? limited.close(resolve) : resolve()));
});

const section = (id) => `#modelChecks .model-check[data-channel-id="${id}"]`;

function progressOf(id) {
    return page.$eval(`${section(id)} .model-check-progress`, (p) => p.textContent);
}

// The section's rows as [model, result, detail].
function tableOf(id) {
    return page.$$eval(`${section(id)} tbody tr`, (rows) =>
        rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent])
    );
}

function modelsAsked(prefix) {
    return stack.upstream.requestsTo(prefix).map((r) => JSON.parse(r.body).model);
}

// Lets the held requests go until `count` have arrived in all, checking at each step that no
// more than four were ever held at once.
async function releaseUntil(prefix, count) {
    for (;;) {
        assert.ok(stack.upstream.maxInFlight <= 4, `at most 4 in flight, saw ${stack.upstream.maxInFlight}`);
        if (stack.upstream.requestsTo(prefix).length >= count) {
            return;
        }
        const arrived = stack.upstream.requestsTo(prefix).length;
        stack.upstream.release();
        await stack.upstream.waitForRequests(prefix, Math.min(count, arrived + 1));
        // The next probes start once the page has the answers: give them the time to arrive.
        await page.waitForTimeout(100);
    }
}

async function openMenu(id) {
    await page.click(`#channel-row-${id} .model-btn`);
    await page.waitForSelector('#modelMenu:not([hidden])');
}

describe('测试全部模型', () => {
    test('probes each listed model once, at most four at a time, to the total; the row keeps its time', async () => {
        await page.fill('#channelSearch', 'allmodels');
        await openMenu(81);
        assert.equal(await page.textContent('#modelMenu .model-menu-all'), '测试全部模型 (10)');
        assert.deepEqual(
            await page.$$eval('#modelMenu .model-menu-speed', (items) => items.map((i) => i.getAttribute('aria-label'))),
            ['测速: 默认 (m-a)', ...models.map((m) => `测速: ${m}`)]
        );
        await page.screenshot({ path: path.join(stack.artifacts, 'model-menu.png') });
        stack.upstream.resetMaxInFlight();
        page.confirmAnswers.push(true);
        await page.click('#modelMenu .model-menu-all');
        assert.equal(page.dialogs.at(-1).message, '确定要测试渠道 #81 的 10 个模型吗？');

        await stack.upstream.waitForRequests('/held/c81/', 4);
        await page.waitForTimeout(300);
        assert.equal(stack.upstream.requestsTo('/held/c81/').length, 4, 'four start, no more while they run');
        assert.match(await progressOf(81), /^测试中 0 \/ 10/);
        const waiting = await tableOf(81);
        assert.deepEqual(waiting.map((r) => r[0]), models, 'the list in its order, each model once');
        assert.deepEqual(
            waiting.map((r) => r[1]),
            ['测试中...', '测试中...', '测试中...', '测试中...', '等待', '等待', '等待', '等待', '等待', '等待']
        );

        await releaseUntil('/held/c81/', 10);
        stack.upstream.release();
        await page.waitForFunction(
            (s) => document.querySelector(`${s} .model-check-progress`).textContent.startsWith('完成'),
            section(81)
        );
        assert.equal(await progressOf(81), '完成 10 / 10 · 成功 10 · 失败 0');
        assert.ok(stack.upstream.maxInFlight <= 4, `at most 4 in flight, saw ${stack.upstream.maxInFlight}`);
        assert.deepEqual([...modelsAsked('/held/c81/')].sort(), models, 'each model asked for once');
        const done = await tableOf(81);
        assert.deepEqual(done.map((r) => r[1]), models.map(() => '成功'));
        assert.ok(done.every((r) => /^\d+\.\d\ds$/.test(r[2])), JSON.stringify(done));
        assert.equal(await page.$eval(`${section(81)} .model-check-stop`, (b) => b.hidden), true);

        // Not the test button: the row and its cell keep the test button's figure.
        assert.equal(stack.db.channel(81).response_time, 4321);
        assert.equal(await page.$eval('#channel-row-81', (r) => r.cells[3].textContent), '4321ms');
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await page.screenshot({ path: path.join(stack.artifacts, `model-check-done-${scheme}.png`) });
        }
        await page.emulateMedia({ colorScheme: 'light' });
    });

    test('by keyboard: started from the menu, stopped with the stop button; no request starts after the stop', async () => {
        await page.fill('#channelSearch', 'stopcase');
        await page.focus('#channel-row-82 .model-btn');
        await page.keyboard.press('Enter');
        await page.keyboard.press('End');
        assert.equal(await page.evaluate(() => document.activeElement.className), 'model-menu-all');
        page.confirmAnswers.push(true);
        await page.keyboard.press('Enter');
        await stack.upstream.waitForRequests('/held/c82/', 4);
        assert.equal(
            await page.evaluate(() => document.activeElement.id),
            'model-check-title-82',
            'the focus goes to the new section'
        );

        // Tab reaches the stop button; Enter presses it.
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), '停止');
        await page.keyboard.press('Enter');
        assert.match(await progressOf(82), /^正在停止 0 \/ 10/);

        stack.upstream.release();
        await page.waitForFunction(
            (s) => document.querySelector(`${s} .model-check-progress`).textContent.startsWith('已停止'),
            section(82)
        );
        await page.waitForTimeout(500);
        assert.equal(stack.upstream.requestsTo('/held/c82/').length, 4, 'those in flight finished, none started');
        assert.equal(await progressOf(82), '已停止 4 / 10 · 成功 4 · 失败 0');
        const rows = await tableOf(82);
        assert.deepEqual(rows.map((r) => r[1]), [...models.slice(0, 4).map(() => '成功'), ...models.slice(4).map(() => '未测试')]);

        // Closing the section returns the focus to the channel's model button.
        await page.focus(`${section(82)} .model-check-close`);
        await page.keyboard.press('Enter');
        assert.equal(await page.$(section(82)), null);
        assert.equal(await page.evaluate(() => document.activeElement.closest('tr')?.id), 'channel-row-82');
        assert.ok(await page.$(section(81)), 'the other section stays open');
    });

    test('a channel without a model list offers nothing to check', async () => {
        await page.fill('#channelSearch', 'nomodels');
        await openMenu(84);
        assert.equal(await page.getAttribute('#modelMenu .model-menu-all', 'aria-disabled'), 'true');
        const before = stack.upstream.requests.length;
        await page.click('#modelMenu .model-menu-all', { force: true });
        await page.waitForTimeout(200);
        assert.equal(stack.upstream.requests.length, before);
        assert.equal(await page.$(section(84)), null);
        await page.keyboard.press('Escape');
    });
});

describe('测速', () => {
    // Answers the service itself cannot be made to give here (one without the route, one that is
    // not JSON) are stood in for; `status` and `answer` are the answer's.
    async function speedWith(status, answer, model) {
        await page.unroute('**/api/channel/83/speed**');
        await page.route('**/api/channel/83/speed**', (route) =>
            route.fulfill({
                status,
                contentType: status === 200 ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8',
                body: answer,
            })
        );
        await page.fill('#channelSearch', 'speedcase');
        await openMenu(83);
        const request = page.waitForRequest((r) => r.url().includes('/api/channel/83/speed'));
        await page.click(`#modelMenu .model-menu-speed[data-speed-model="${model}"]`);
        const sent = await request;
        assert.equal(sent.method(), 'POST');
        assert.equal(new URL(sent.url()).search, `?model=${encodeURIComponent(model)}`);
        await page.waitForFunction(
            ([s, m]) => {
                const row = document.querySelector(`${s} tr[data-model="${m}"]`);
                return row && row.dataset.speed !== 'running';
            },
            [section(83), model]
        );
        return page.$eval(`${section(83)} tr[data-model="${model}"]`, (r) => r.cells[3].textContent);
    }

    test('measures a real stream through the service, and shows a real failure by its class', async () => {
        const measure = async (id) => {
            await page.fill('#channelSearch', id === 86 ? 'streamcase' : 'revokedcase');
            await openMenu(id);
            await page.click('#modelMenu .model-menu-speed[data-speed-model="gpt-4o"]');
            await page.waitForFunction(
                (s) => {
                    const row = document.querySelector(`${s} tr[data-model="gpt-4o"]`);
                    return row && row.dataset.speed !== 'running';
                },
                section(id)
            );
            return page.$eval(`${section(id)} tr[data-model="gpt-4o"]`, (r) => r.cells[3].textContent);
        };
        assert.match(await measure(86), /^首字 \d+\.\d\ds · \d+\.\d tok\/s · 20 tokens · 共 \d+\.\d\ds$/);
        assert.equal(stack.upstream.requestsTo('/stream/c86/').length, 1);
        assert.match(stack.upstream.requestsTo('/stream/c86/')[0].body, /"stream":true/);
        assert.equal(await measure(87), '密钥无效：API 返回错误 (状态码: 401): {"error":"bad key"}');
    });

    test('shows the measurement, its failure, or that the service offers none', async () => {
        const cases = [
            {
                what: 'a measurement',
                model: 'gpt-4o',
                answer:
                    '{"data":{"class":"ok","model":"gpt-4o","output_tokens":128,"streamed":true,"tokens_estimated":false,' +
                    '"tokens_per_second":57.3,"total_ms":2600,"ttft_ms":412},"message":"","success":true}',
                shown: '首字 0.41s · 57.3 tok/s · 128 tokens · 共 2.60s',
            },
            {
                what: 'a failure',
                model: 'claude-3',
                answer:
                    '{"data":{"class":"rate_limited","model":"claude-3","output_tokens":null,"streamed":null,' +
                    '"tokens_estimated":null,"tokens_per_second":null,"total_ms":null,"ttft_ms":null},' +
                    '"message":"API 返回错误 (状态码: 429): slow down","success":false}',
                shown: '限流：API 返回错误 (状态码: 429): slow down',
            },
            { what: 'an answer that is not JSON', model: 'gpt-4o', status: 200, answer: '<html>oops</html>', shown: /^网络错误: / },
            { what: 'a service without the route', model: 'claude-3', status: 404, answer: '404 page not found', shown: '此服务未提供测速' },
        ];
        for (const c of cases) {
            const shown = await speedWith(c.status ?? 200, c.answer, c.model);
            if (c.shown instanceof RegExp) {
                assert.match(shown, c.shown, c.what);
            } else {
                assert.equal(shown, c.shown, c.what);
            }
        }
        await page.unroute('**/api/channel/83/speed**');
        assert.equal(stack.upstream.requestsTo('/ok/c83/').length, 0, 'no probe was sent for a measurement');
        assert.equal(await page.$eval(`${section(83)} .model-check-progress`, (p) => p.textContent), '');
    });
});

describe('rate-limit headroom', () => {
    // The tooltip of the newest tick of the channel's strip, once the list and its history and
    // headroom have loaded again (the strip is drawn anew then): the last text seen that `done`
    // accepts, or the last text seen.
    async function newestTip(id, done) {
        let text = '';
        for (let attempt = 0; attempt < 100; attempt++) {
            const strip = await page.$(`#channel-row-${id} .hb-strip`);
            const box = strip && (await strip.boundingBox());
            if (box) {
                await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
                text = await page.$eval('#stripTip', (t) => (t.hidden ? '' : t.textContent)).catch(() => '');
                if (done(text)) {
                    break;
                }
            }
            await page.mouse.move(0, 0);
            await page.waitForTimeout(100);
        }
        await page.mouse.move(0, 0);
        return text;
    }

    test("the heartbeat tooltip tells the channel's last reported headroom", async () => {
        await page.fill('#channelSearch', 'headroomcase');
        await page.click('#test-btn-85');
        await page.waitForSelector('#testResultsPanel .test-result-item[data-channel-id="85"].success');
        await page.click('.toolbar .btn-primary');
        assert.match(
            await newestTip(85, (t) => t.includes('限额')),
            / · 成功 · 最近限额 请求余 499，0\.12 秒后重置；令牌余 149990，1\.0 小时后重置$/
        );

        // A channel whose upstream reports nothing gets no such part.
        await page.fill('#channelSearch', 'allmodels');
        await page.click('#test-btn-81');
        await stack.upstream.waitForRequests('/held/c81/', 11);
        stack.upstream.release();
        await page.waitForSelector('#testResultsPanel .test-result-item[data-channel-id="81"].success');
        await page.click('.toolbar .btn-primary');
        const tip = await newestTip(81, (t) => t.endsWith('成功'));
        assert.match(tip, / · 成功$/);
    });
});
