// The dashboard with the server's probe history and bulk status routes, in Chromium against the
// real server and database:
//   GET /api/channels/history   recent probe results per channel, drawn as heartbeat strips
//   PUT /api/channels/status    {"ids":[...],"status":1|2}, all or nothing
// A server without them answers 404: then the tests that need them are skipped, and the page is
// checked to do without them quietly.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { baseUrl, newPage, openDashboard, signIn, startStack } from './harness.mjs';

let stack;
let page;
let historyRoute;
let bulkRoute;

before(async () => {
    stack = await startStack('fleet-server', (db, upstream) => {
        db.addChannels([
            { id: 1, name: 'beat qaf', status: 1, base_url: `${upstream.baseUrl}/ok`, models: 'gpt-4o' },
            { id: 2, name: 'beat kje', status: 1, base_url: `${upstream.baseUrl}/fail` },
            { id: 3, name: 'beat never', status: 1, base_url: `${upstream.baseUrl}/ok` },
            ...Array.from({ length: 1001 }, (_, i) => ({ id: 1000 + i, name: `bulk ${1000 + i}`, status: 1 })),
        ]);
    });
    await signIn(stack.context);
    historyRoute = (await stack.context.request.get(`${baseUrl}/api/channels/history`)).status() !== 404;
    bulkRoute = (await stack.context.request.put(`${baseUrl}/api/channels/status`, { data: {} })).status() !== 404;
    page = await newPage(stack.context);
    await openDashboard(page);
});

after(async () => {
    await stack?.close();
});

async function setView({ tab = '全部', search = '' } = {}) {
    await page.click(`.tab-btn:text-is("${tab}")`);
    await page.fill('#channelSearch', search);
}

function statuses(from, to) {
    return stack.db.query(`SELECT status, COUNT(*) FROM channels WHERE id BETWEEN ${from} AND ${to} GROUP BY status`).map(
        ([status, count]) => `${status}:${count}`
    );
}

describe('bulk status', () => {
    test('one confirmation naming the count; requests of at most 1000 ids; the database and the table change', async (t) => {
        if (!bulkRoute) {
            t.skip('PUT /api/channels/status answers 404: the server has no bulk status route');
            return;
        }
        await setView({ search: 'bulk' });
        const puts = [];
        const listen = (r) => r.url().endsWith('/api/channels/status') && r.method() === 'PUT' && puts.push(JSON.parse(r.postData()));
        page.on('request', listen);
        await page.click('#selectAllShown');
        assert.equal(await page.textContent('#selectionCount'), '已选 1001 个');

        const shown = page.dialogs.length;
        page.confirmAnswers.push(true);
        await page.click('#disableSelectedBtn');
        await page.waitForFunction(() => document.getElementById('disabledCount').textContent === '1001');
        assert.deepEqual(page.dialogs.slice(shown), [{ type: 'confirm', message: '确定要禁用所选的 1001 个渠道吗？' }]);
        assert.deepEqual(
            puts.map((p) => [p.ids.length, p.status]),
            [[1000, 2], [1, 2]]
        );
        assert.equal(new Set(puts.flatMap((p) => p.ids)).size, 1001);
        assert.deepEqual(statuses(1000, 2000), ['2:1001']);
        assert.equal(await page.$eval('#channel-row-1500 .status-badge', (b) => b.textContent), '已禁用');

        // Under the "启用" tab none of them is shown any more.
        await setView({ tab: '启用', search: 'bulk' });
        assert.equal(await page.textContent('#channelTableBody'), '暂无渠道数据');

        // Enable three, chosen one by one.
        await setView({ search: 'bulk' });
        await page.click('#selectionBar button:text-is("清除选择")');
        for (const id of [1000, 1001, 1002]) {
            await page.click(`#channel-row-${id} .row-check`);
        }
        page.confirmAnswers.push(true);
        await page.click('#enableSelectedBtn');
        await page.waitForFunction(() => document.getElementById('disabledCount').textContent === '998');
        assert.deepEqual(page.dialogs.at(-1), { type: 'confirm', message: '确定要启用所选的 3 个渠道吗？' });
        assert.deepEqual(statuses(1000, 1002), ['1:3']);
        assert.deepEqual(statuses(1003, 2000), ['2:998']);
        assert.deepEqual(page.dialogs.filter((d) => d.type === 'alert'), []);
        page.off('request', listen);
        await page.click('#selectionBar button:text-is("清除选择")');
    });

    test('a refused request changes nothing and is shown', async (t) => {
        if (!bulkRoute) {
            t.skip('PUT /api/channels/status answers 404: the server has no bulk status route');
            return;
        }
        await setView({ search: 'bulk' });
        await page.click('#channel-row-1003 .row-check');
        await page.click('#channel-row-1004 .row-check');
        // Channel 1004 disappears from the database before the request: the server refuses the lot.
        stack.db.exec('DELETE FROM channels WHERE id = 1004');
        page.confirmAnswers.push(true);
        const alerts = page.dialogs.filter((d) => d.type === 'alert').length;
        await page.click('#enableSelectedBtn');
        await waitFor(() => page.dialogs.filter((d) => d.type === 'alert').length > alerts);
        assert.notEqual(page.dialogs.at(-1).message, '');
        assert.deepEqual(statuses(1003, 1003), ['2:1']);
        assert.equal(await page.$eval('#channel-row-1003 .status-badge', (b) => b.textContent), '已禁用');
        await page.click('#selectionBar button:text-is("清除选择")');
    });
});

async function waitFor(check, limitMs = 20000) {
    const end = Date.now() + limitMs;
    while (!(await check())) {
        assert.ok(Date.now() < end, 'gave up waiting');
        await new Promise((r) => setTimeout(r, 50));
    }
}

describe('heartbeat strips', () => {
    // The x positions of the green and the red ticks of a channel's strip.
    function ticks(id) {
        return page.$eval(`#channel-row-${id}`, (tr) => {
            const xs = (selector) => {
                const d = tr.querySelector(selector)?.getAttribute('d') ?? '';
                return [...d.matchAll(/M([\d.]+) 16v-([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
            };
            return { ok: xs('.hb-ok'), failed: xs('.hb-fail') };
        });
    }

    test("the ticks are the history's results, oldest left; a tooltip tells time, seconds, class and message", async (t) => {
        if (!historyRoute) {
            t.skip('GET /api/channels/history answers 404: the server has no probe history');
            return;
        }
        await setView({ search: 'beat' });
        for (const id of [1, 2, 1, 1, 2]) {
            await page.click(`#test-btn-${id}`);
            await page.waitForSelector(`#testResultsPanel .test-result-item[data-channel-id="${id}"]:not(.testing)`);
        }
        await page.click('.toolbar .btn-primary');
        const history = (await page.evaluate(() => fetch('/api/channels/history').then((r) => r.json()))).data;
        await page.waitForFunction(() => document.querySelectorAll('#channelTableBody .hb-strip').length === 2);

        for (const id of [1, 2]) {
            const entries = history[String(id)];
            assert.equal(entries.length, id === 1 ? 3 : 2);
            const x = (i) => (60 - entries.length + i) * 2 + 1;
            const expected = { ok: [], failed: [] };
            entries.forEach(([, ok], i) => (ok ? expected.ok : expected.failed).push(x(i)));
            const drawn = await ticks(id);
            assert.deepEqual({ ok: drawn.ok.map(([px]) => px), failed: drawn.failed.map(([px]) => px) }, expected, `channel ${id}`);
            assert.ok(drawn.failed.every(([, h]) => h === 16));
        }
        assert.equal(await page.$('#channel-row-3 .hb-strip'), null);

        // The newest result of channel 2 under the pointer, then the one before it by keyboard.
        const strip = await page.$('#channel-row-2 .hb-strip');
        const box = await strip.boundingBox();
        await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
        const entries = history['2'];
        const clock = (s) => new Date(s * 1000).toLocaleTimeString('zh-CN', { hourCycle: 'h23' });
        // This channel's failures are 401s: the tooltip names their class before the message.
        assert.ok(entries.every((e) => e[1] || e[4] === 'auth'), JSON.stringify(entries));
        const tip = (e) => `${clock(e[0])} · ${(e[2] / 1000).toFixed(2)}s · ${e[1] ? '成功' : `密钥无效：${e[3]}`}`;
        assert.equal(await page.textContent('#stripTip'), tip(entries[1]));
        await page.screenshot({ path: path.join(stack.artifacts, 'heartbeat-1400.png') });
        await page.mouse.move(0, 0);
        await strip.focus();
        await page.keyboard.press('ArrowLeft');
        assert.equal(await page.textContent('#stripTip'), tip(entries[0]));
        assert.equal(await page.$eval('#channel-row-2', (tr) => tr.cells[1].textContent), 'beat kje兰');
    });
});

describe('without the server routes', () => {
    test('no strips and no alert; a bulk change shows its failure and changes nothing', async (t) => {
        if (historyRoute || bulkRoute) {
            t.skip('the server has the history and bulk status routes');
            return;
        }
        page.dialogs.length = 0;
        await openDashboard(page);
        await setView({ search: 'beat' });
        await page.click('#test-btn-1');
        await page.waitForSelector('#testResultsPanel .test-result-item.success[data-channel-id="1"]');
        const history = page.waitForResponse((r) => r.url().endsWith('/api/channels/history'));
        await page.click('.toolbar .btn-primary');
        assert.equal((await history).status(), 404);
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assert.equal(await page.$('.hb-strip'), null);
        assert.deepEqual(page.dialogs, []);

        await page.click('#channel-row-3 .row-check');
        page.confirmAnswers.push(true);
        await page.click('#disableSelectedBtn');
        await waitFor(() => page.dialogs.some((d) => d.type === 'alert'));
        assert.deepEqual(page.dialogs, [
            { type: 'confirm', message: '确定要禁用所选的 1 个渠道吗？' },
            { type: 'alert', message: '操作失败: 服务器不支持批量修改状态' },
        ]);
        assert.equal(stack.db.channel(3).status, 1);
        assert.equal(await page.$eval('#channel-row-3 .status-badge', (b) => b.textContent), '已启用');
        assert.equal(await page.textContent('#disabledCount'), '0');
    });
});
