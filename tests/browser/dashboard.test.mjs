// The dashboard script in Chromium against the real server, the relay's database and a fake
// upstream: grouping, badges, tabs, counters, status changes, probes and the results panel.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack } from './harness.mjs';

const scriptName = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';

let stack;
let page;

before(async () => {
    stack = await startStack('dashboard', (db, upstream) => {
        db.addChannels([
            { id: 1, name: 'qaf-pro', status: 1 },
            { id: 2, name: 'kvoa kvoe', status: 1, response_time: 1234 },
            { id: 3, name: 'MyProduct', status: 2 },
            { id: 4, name: '', status: 1 },
            { id: 5, name: 'team pro', status: 1 },
            { id: 6, name: scriptName, status: 3 },
            { id: 7, name: 'odd status', status: 7 },
            { id: 8, name: 'fyx-ok', status: 1, base_url: `${upstream.baseUrl}/ok` },
            { id: 9, name: 'jeq-fail', status: 1, base_url: `${upstream.baseUrl}/fail` },
            { id: 10, name: 'qj-held', status: 1, base_url: `${upstream.baseUrl}/held` },
        ]);
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await openDashboard(page);
});

after(async () => {
    await stack?.close();
});

// The table as text: "[label (N个渠道)]" for a group header, "#id | name | status | time |
// buttons" for a channel row, the cell's text for a placeholder row.
function tableRows() {
    return page.$$eval('#channelTableBody tr', (rows) =>
        rows.map((tr) => {
            if (tr.classList.contains('group-header')) {
                return `[${tr.querySelector('.group-tag').textContent} ${tr.querySelector('.group-count').textContent}]`;
            }
            if (!tr.id) {
                return tr.textContent.trim();
            }
            const cells = [...tr.cells].map((td) => td.textContent);
            return `${tr.id.replace('channel-row-', '#')} | ${cells.slice(1).join(' | ')}`;
        })
    );
}

function counters() {
    return page.$$eval('.stats strong', (s) => s.map((e) => `${e.id}=${e.textContent}`).join(' '));
}

async function clickTab(text) {
    await page.click(`.tab-btn:text-is("${text}")`);
}

// The panel's entries, newest first, as "class | title | message".
function panelEntries() {
    return page.$$eval('#testResultsPanel .test-result-item', (items) =>
        items.map((item) => ({
            id: item.dataset.channelId,
            className: item.className,
            title: item.querySelector('.test-result-title').textContent,
            clock: item.querySelector('.test-result-time').textContent,
            message: item.querySelector('.test-result-message').textContent,
            messageClass: item.querySelector('.test-result-message').className,
        }))
    );
}

async function waitForDialogs(count) {
    const end = Date.now() + 30000;
    while (page.dialogs.length < count) {
        assert.ok(Date.now() < end, `${count} dialogs were not shown: ${JSON.stringify(page.dialogs)}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

async function waitForEntry(id, state) {
    await page.waitForSelector(`#testResultsPanel .test-result-item.${state}[data-channel-id="${id}"]`);
}

describe('channel table', () => {
    test('groups the enabled channels by tag, untagged last, with badges and counters over all', async () => {
        assert.deepEqual(await tableRows(), [
            '[PRO (1个渠道)]',
            '#5 | team proPROTEAM | 已启用 | - | 禁用测试',
            '[松 (1个渠道)]',
            '#1 | qaf-pro松PRO | 已启用 | - | 禁用测试',
            '[桂 (1个渠道)]',
            '#9 | jeq-fail桂 | 已启用 | - | 禁用测试',
            '[桃 (1个渠道)]',
            '#2 | kvoa kvoe桃 | 已启用 | 1234ms | 禁用测试',
            '[梅花 (1个渠道)]',
            '#8 | fyx-ok梅花 | 已启用 | - | 禁用测试',
            '[荷 (1个渠道)]',
            '#10 | qj-held荷 | 已启用 | - | 禁用测试',
            '[其他 (1个渠道)]',
            '#4 | 未命名 | 已启用 | - | 禁用测试',
        ]);
        assert.equal(
            await counters(),
            'totalCount=10 enabledCount=7 disabledCount=1 autoDisabledCount=1'
        );

        // Badge and group colours come from the tag table; the untagged group is grey.
        const colours = await page.$$eval('#channel-row-1 .channel-tag, #channel-row-5 .channel-tag, .group-tag', (tags) =>
            tags.map((t) => `${t.textContent}:${getComputedStyle(t).backgroundColor}`)
        );
        assert.deepEqual(colours, [
            'PRO:rgb(253, 121, 168)',
            'PRO:rgb(253, 121, 168)',
            'TEAM:rgb(253, 203, 110)',
            '松:rgb(255, 107, 107)',
            '松:rgb(255, 107, 107)',
            'PRO:rgb(253, 121, 168)',
            '桂:rgb(150, 206, 180)',
            '桃:rgb(162, 155, 254)',
            '梅花:rgb(69, 183, 209)',
            '荷:rgb(255, 234, 167)',
            '其他:rgb(149, 165, 166)',
        ]);
    });

    test('tabs filter the table and move the active mark', async () => {
        const cases = [
            {
                tab: '全部',
                rows: [
                    '[PRO (2个渠道)]',
                    '#5 | team proPROTEAM | 已启用 | - | 禁用测试',
                    '#3 | MyProductPRO | 已禁用 | - | 启用测试',
                    '[松 (1个渠道)]',
                    '#1 | qaf-pro松PRO | 已启用 | - | 禁用测试',
                    '[桂 (1个渠道)]',
                    '#9 | jeq-fail桂 | 已启用 | - | 禁用测试',
                    '[桃 (1个渠道)]',
                    '#2 | kvoa kvoe桃 | 已启用 | 1234ms | 禁用测试',
                    '[梅花 (1个渠道)]',
                    '#8 | fyx-ok梅花 | 已启用 | - | 禁用测试',
                    '[荷 (1个渠道)]',
                    '#10 | qj-held荷 | 已启用 | - | 禁用测试',
                    '[其他 (3个渠道)]',
                    '#7 | odd status | 未知 | - | 启用测试',
                    `#6 | ${scriptName} | 自动禁用 | - | 启用测试`,
                    '#4 | 未命名 | 已启用 | - | 禁用测试',
                ],
            },
            { tab: '禁用', rows: ['[PRO (1个渠道)]', '#3 | MyProductPRO | 已禁用 | - | 启用测试'] },
            { tab: '自动禁用', rows: ['[其他 (1个渠道)]', `#6 | ${scriptName} | 自动禁用 | - | 启用测试`] },
        ];
        for (const c of cases) {
            await clickTab(c.tab);
            assert.deepEqual(await page.$$eval('.tab-btn.active', (b) => b.map((e) => e.textContent)), [c.tab]);
            assert.deepEqual(await tableRows(), c.rows, c.tab);
        }

        // A status outside 1 to 3 gets a badge without a status class.
        await clickTab('全部');
        assert.equal(await page.$eval('#channel-row-7 .status-badge', (b) => b.className), 'status-badge');

        await clickTab('启用');
    });

    test('a name holding markup is shown as text', async () => {
        await clickTab('全部');
        assert.equal(await page.$eval('#channel-row-6', (tr) => tr.cells[1].textContent), scriptName);
        assert.equal(await page.$$eval('#channelTableBody script, #channelTableBody img', (e) => e.length), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        await clickTab('启用');
    });
});

describe('status changes', () => {
    test('ask first; declined nothing is sent, accepted the row, the table and the counters change', async () => {
        const puts = [];
        page.on('request', (r) => r.method() === 'PUT' && puts.push(r));
        await clickTab('禁用');
        const enableButton = '#channel-row-3 .btn-enable';

        page.confirmAnswers.push(false);
        await page.click(enableButton);
        await page.evaluate(() => 0); // the click handler has run to its end
        assert.deepEqual(page.dialogs.at(-1), { type: 'confirm', message: '确定要启用该渠道吗？' });
        assert.equal(puts.length, 0);
        assert.equal(stack.db.channel(3).status, 2);
        assert.deepEqual(await tableRows(), ['[PRO (1个渠道)]', '#3 | MyProductPRO | 已禁用 | - | 启用测试']);

        page.confirmAnswers.push(true);
        const answer = page.waitForResponse((r) => r.url().endsWith('/api/channel/3/status'));
        await page.click(enableButton);
        await answer;
        await page.waitForFunction(() => document.getElementById('disabledCount').textContent === '0');
        assert.equal(puts.length, 1);
        assert.equal(puts[0].postData(), '{"status":1}');
        assert.equal(puts[0].headers()['content-type'], 'application/json');
        assert.equal(stack.db.channel(3).status, 1);
        // No disabled channel left: the single placeholder row; the counters still count all.
        assert.deepEqual(await tableRows(), ['暂无渠道数据']);
        assert.equal(await page.$eval('#channelTableBody td', (td) => `${td.className} ${td.colSpan}`), 'loading 5');
        assert.equal(await counters(), 'totalCount=10 enabledCount=8 disabledCount=0 autoDisabledCount=1');

        await clickTab('启用');
        page.confirmAnswers.push(true);
        await page.click('#channel-row-3 .btn-disable');
        await page.waitForFunction(() => document.getElementById('disabledCount').textContent === '1');
        assert.deepEqual(page.dialogs.at(-1), { type: 'confirm', message: '确定要禁用该渠道吗？' });
        assert.equal(stack.db.channel(3).status, 2);
        assert.equal(await page.$('#channel-row-3'), null);
        assert.equal(await counters(), 'totalCount=10 enabledCount=7 disabledCount=1 autoDisabledCount=1');
        assert.deepEqual(
            page.dialogs.filter((d) => d.type === 'alert'),
            []
        );
    });
});

describe('probes', () => {
    test('a success writes the time into the row and the database; a failure goes to the panel', async () => {
        await page.click('#test-btn-8');
        await waitForEntry(8, 'success');
        const stored = stack.db.channel(8);
        assert.notEqual(stored.response_time, null);
        assert.notEqual(stored.test_time, null);
        assert.equal(await page.$eval('#channel-row-8', (tr) => tr.cells[3].textContent), `${stored.response_time}ms`);

        await page.click('#test-btn-9');
        await waitForEntry(9, 'error');
        assert.equal(stack.db.channel(9).response_time, null);
        assert.equal(await page.$eval('#channel-row-9', (tr) => tr.cells[3].textContent), '-');

        const [failure, success] = await panelEntries();
        assert.equal(failure.className, 'test-result-item error');
        assert.equal(failure.title, '✗ 渠道 #9 - jeq-fail 桂');
        assert.match(failure.message, /^API 返回错误 \(状态码: 401\): \{"error":"bad key"\}( \(\d+\.\d\ds\))?$/);
        assert.equal(failure.messageClass, 'test-result-message error-msg');
        assert.equal(success.className, 'test-result-item success');
        assert.equal(success.title, '✓ 渠道 #8 - fyx-ok 梅花');
        assert.match(success.message, /^测试成功( \(\d+\.\d\ds\))?$/);
        assert.equal(success.messageClass, 'test-result-message success-msg');
        for (const entry of [failure, success]) {
            assert.match(entry.clock, /^\d\d:\d\d:\d\d$/);
        }
        assert.equal(await page.$('#testResultsPanel .empty-state'), null);
        assert.equal(stack.upstream.requestsTo('/ok/').length, 1);
        assert.equal(stack.upstream.requestsTo('/fail/').length, 1);
    });

    test('one probe per channel at a time, also from a button rendered anew meanwhile', async () => {
        const calls = [];
        page.on('request', (r) => r.url().endsWith('/api/channel/10/test') && calls.push(r));

        // The first click disables the button, so the second of a double click is lost.
        await page.dblclick('#test-btn-10');
        await stack.upstream.waitForRequests('/held/', 1);
        const busy = await page.$eval('#test-btn-10', (b) => [b.disabled, b.textContent]);
        assert.deepEqual(busy, [true, '测试中...']);
        const [testing] = await panelEntries();
        assert.deepEqual(
            [testing.id, testing.className, testing.title, testing.message, testing.messageClass],
            ['10', 'test-result-item testing', '⏳ 渠道 #10 - qj-held 荷', '正在测试...', 'test-result-message']
        );

        // A probe button in flight is grey, translucent and refuses the pointer, also hovered.
        await page.hover('#test-btn-10', { force: true });
        await page.waitForFunction(() => {
            const s = getComputedStyle(document.getElementById('test-btn-10'));
            return s.backgroundColor === 'rgb(108, 117, 125)' && s.opacity === '0.6' && s.cursor === 'not-allowed';
        });

        // A tab switch renders a new, enabled button; clicking it sends nothing.
        await clickTab('全部');
        assert.deepEqual(await page.$eval('#test-btn-10', (b) => [b.disabled, b.textContent]), [false, '测试']);
        await page.click('#test-btn-10');
        await page.evaluate(() => testChannel(10));
        assert.equal(calls.length, 1);

        // Clearing the panel does not stop the probe: its entry comes when it ends.
        await page.click('.btn-clear');
        assert.equal(await page.textContent('#testResultsPanel'), '暂无测试结果');
        stack.upstream.release();
        await waitForEntry(10, 'success');
        assert.equal(calls.length, 1);
        assert.equal(stack.upstream.requestsTo('/held/').length, 1);
        assert.deepEqual((await panelEntries()).map((e) => e.id), ['10']);
        assert.equal(
            await page.$eval('#channel-row-10', (tr) => tr.cells[3].textContent),
            `${stack.db.channel(10).response_time}ms`
        );
        await clickTab('启用');
    });

    test('the panel keeps the newest 50 channels, one entry each; clearing empties it', async () => {
        const ids = Array.from({ length: 51 }, (_, i) => 1001 + i);
        stack.db.addChannels(
            ids.map((id) => ({ id, name: `batch ${id}`, status: 1, base_url: `${stack.upstream.baseUrl}/ok` }))
        );
        await page.click('.toolbar .btn-primary');
        await page.waitForSelector('#channel-row-1051');

        for (const id of ids) {
            await page.click(`#test-btn-${id}`);
            await waitForEntry(id, 'success');
        }
        let entries = await panelEntries();
        assert.deepEqual(
            entries.map((e) => Number(e.id)),
            ids.slice(1).reverse()
        );

        // Probing a channel again moves its one entry to the top.
        await page.click('#test-btn-1030');
        await page.waitForFunction(() => {
            const first = document.querySelector('#testResultsPanel .test-result-item');
            return first.dataset.channelId === '1030' && first.classList.contains('success');
        });
        entries = await panelEntries();
        assert.equal(entries.length, 50);
        assert.equal(entries.filter((e) => e.id === '1030').length, 1);
        assert.equal(entries[0].id, '1030');

        await page.click('.btn-clear');
        assert.deepEqual(
            await page.$$eval('#testResultsPanel > *', (e) => e.map((x) => `${x.className}:${x.textContent}`)),
            ['empty-state:暂无测试结果']
        );
    });
});

describe('an ended session', () => {
    test('list loads, status changes and probes fail as network errors and change nothing', async () => {
        const before = await tableRows();
        await stack.context.clearCookies();

        const shown = page.dialogs.length;
        await page.click('.toolbar .btn-primary');
        await waitForDialogs(shown + 1);
        assert.match(page.dialogs.at(-1).message, /^网络错误: ./);
        assert.equal(page.dialogs.at(-1).type, 'alert');

        page.confirmAnswers.push(true);
        await page.click('#channel-row-1 .btn-disable');
        await waitForDialogs(shown + 3); // the confirm, then the alert
        assert.equal(page.dialogs.at(-1).type, 'alert');
        assert.match(page.dialogs.at(-1).message, /^操作失败: ./);
        assert.equal(stack.db.channel(1).status, 1);

        await page.click('#test-btn-1');
        await waitForEntry(1, 'error');
        const [entry] = await panelEntries();
        assert.match(entry.message, /^网络错误: [^(]+$/);
        assert.deepEqual(await page.$eval('#test-btn-1', (b) => [b.disabled, b.textContent]), [false, '测试']);
        assert.deepEqual(await tableRows(), before);
    });
});
