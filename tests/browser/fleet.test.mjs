// The dashboard's fleet controls in Chromium against the real server, the relay's database and a
// fake upstream: search combined with the tabs, sort orders, selection, batch probes with their
// progress, the model choice, the failures-only switch, the automatic refresh, and keyboard use.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack } from './harness.mjs';

const now = Math.floor(Date.now() / 1000);
let stack;
let page;

before(async () => {
    stack = await startStack('fleet', (db, upstream) => {
        const up = (kind) => `${upstream.baseUrl}/${kind}`;
        db.addChannels([
            // Search cases.
            { id: 1, name: 'qaf-openai 主线', status: 1, base_url: 'https://alpha.example/v1', models: 'gpt-4o,gpt-4o-mini' },
            { id: 2, name: 'kje-azure', status: 1, base_url: 'https://beta.example', models: 'claude-3-haiku' },
            { id: 3, name: 'Team Pro Backup', status: 2, base_url: 'https://Gamma.example', models: '' },
            { id: 4, name: 'fyx-OpenAI', status: 3, base_url: 'https://delta.example', models: 'gpt-4o-mini' },
            { id: 9876543, name: 'solo', status: 1, base_url: 'https://epsilon.example', models: '' },
            // Sort cases: response time and test time are set below.
            ...[11, 12, 13, 14, 15].map((id) => ({ id, name: `sortcase ${id}`, status: 1 })),
            // Selection cases: two groups and two untagged channels.
            { id: 21, name: 'selcase qaf a', status: 1 },
            { id: 22, name: 'selcase qaf b', status: 1 },
            { id: 23, name: 'selcase kje a', status: 1 },
            { id: 24, name: 'selcase kje b', status: 1 },
            { id: 25, name: 'selcase plain a', status: 1 },
            { id: 26, name: 'selcase plain b', status: 1 },
            // Batch probes: ten slow successes and two failures.
            ...Array.from({ length: 12 }, (_, i) => ({
                id: 31 + i,
                name: `batchcase ${31 + i}`,
                status: 1,
                base_url: `${up(i === 3 || i === 8 ? 'fail' : 'slow')}/c${31 + i}`,
            })),
            // Batch probes held by the upstream until released.
            ...Array.from({ length: 8 }, (_, i) => ({ id: 51 + i, name: `heldcase ${51 + i}`, status: 1, base_url: `${up('held')}/c${51 + i}` })),
            // Model choice.
            { id: 61, name: 'modelcase', status: 1, base_url: up('ok'), models: ' gpt-4o , claude-3,gpt-4o' },
        ]);
        db.exec(
            'UPDATE channels SET response_time = CASE id WHEN 11 THEN 500 WHEN 12 THEN 0 WHEN 13 THEN 200 ' +
                'WHEN 14 THEN NULL WHEN 15 THEN 800 END, ' +
                `test_time = CASE id WHEN 11 THEN ${now - 100} WHEN 12 THEN 0 WHEN 13 THEN ${now - 50} ` +
                `WHEN 14 THEN ${now - 10} WHEN 15 THEN ${now - 1000} END WHERE id BETWEEN 11 AND 15`
        );
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await openDashboard(page);
});

after(async () => {
    await stack?.close();
});

// Sets the tab, the search text and the sort choice, as an operator would.
async function setView({ tab = '全部', search = '', sort = 'group' } = {}) {
    await page.click(`.tab-btn:text-is("${tab}")`);
    await page.fill('#channelSearch', search);
    await page.selectOption('#sortMode', sort);
}

// The table as "[label (N个渠道)]" for group headers and "#id" for channel rows.
function tableRows() {
    return page.$$eval('#channelTableBody tr', (rows) =>
        rows.map((tr) =>
            tr.classList.contains('group-header')
                ? `[${tr.querySelector('.group-tag').textContent} ${tr.querySelector('.group-count').textContent}]`
                : tr.id
                  ? `#${tr.id.replace('channel-row-', '')}`
                  : tr.textContent.trim()
        )
    );
}

function text(selector) {
    return page.$eval(selector, (e) => e.textContent);
}

function counters() {
    return page.$$eval('.stats strong', (s) => s.map((e) => e.textContent).join(' '));
}

describe('search and sort', () => {
    test('the search filters what the tab shows; counters count all, groups count what they show', async () => {
        const total = await page.$$eval('.stats strong', (s) => s[0].textContent);
        const cases = [
            { tab: '全部', search: 'OPENAI', rows: ['[松 (1个渠道)]', '#1', '[梅花 (1个渠道)]', '#4'] },
            { tab: '启用', search: 'openai', rows: ['[松 (1个渠道)]', '#1'] },
            { tab: '全部', search: 'gamma', rows: ['[PRO (1个渠道)]', '#3'], what: 'base URL, any case' },
            { tab: '全部', search: 'HAIKU', rows: ['[兰 (1个渠道)]', '#2'], what: 'model' },
            { tab: '全部', search: '松', rows: ['[松 (3个渠道)]', '#22', '#21', '#1'], what: 'tag' },
            { tab: '全部', search: '9876543', rows: ['[其他 (1个渠道)]', '#9876543'], what: 'id' },
            { tab: '禁用', search: 'openai', rows: ['暂无渠道数据'] },
            { tab: '全部', search: '  selcase KJE ', rows: ['[兰 (2个渠道)]', '#24', '#23'], what: 'trimmed' },
        ];
        for (const c of cases) {
            const what = `${c.tab} + "${c.search}"${c.what ? ` (${c.what})` : ''}`;
            await setView(c);
            assert.deepEqual(await tableRows(), c.rows, what);
            const shown = c.rows.filter((r) => r.startsWith('#')).length;
            assert.equal(await text('#filterCount'), `显示 ${shown} / ${total}`, what);
            assert.equal(await counters(), `${total} 35 1 1`, what);
        }

        // Clearing the search shows the whole tab again.
        await setView({ tab: '禁用' });
        assert.deepEqual(await tableRows(), ['[PRO (1个渠道)]', '#3']);
        assert.equal(await text('#filterCount'), `显示 1 / ${total}`);
    });

    test('a flat list by response time, by test time or by id; grouping again by default', async () => {
        const cases = [
            { sort: 'group', rows: ['[其他 (5个渠道)]', '#15', '#14', '#13', '#12', '#11'] },
            // Unmeasured (0 or none) last, in list order.
            { sort: 'response', rows: ['#13', '#11', '#15', '#14', '#12'] },
            // Newest test first, never tested last.
            { sort: 'tested', rows: ['#14', '#13', '#11', '#15', '#12'] },
            { sort: 'id', rows: ['#11', '#12', '#13', '#14', '#15'] },
            { sort: 'group', rows: ['[其他 (5个渠道)]', '#15', '#14', '#13', '#12', '#11'] },
        ];
        for (const c of cases) {
            await setView({ search: 'sortcase', sort: c.sort });
            assert.deepEqual(await tableRows(), c.rows, c.sort);
        }
        // Sorting applies with the tab and the search: all enabled channels by id.
        await setView({ tab: '启用', sort: 'id' });
        const ids = (await tableRows()).map((r) => Number(r.slice(1)));
        assert.ok(ids.length > 30);
        assert.deepEqual(ids, ids.slice().sort((a, b) => a - b));
        await setView();
    });
});

describe('selection', () => {
    // Ids with a checked box, the "已选" count, and the state of the select-all and group boxes.
    function selectionState() {
        return page.evaluate(() => {
            const box = (b) => (b.indeterminate ? 'some' : b.checked ? 'all' : 'none');
            return {
                checked: [...document.querySelectorAll('#channelTableBody .row-check')]
                    .filter((b) => b.checked)
                    .map((b) => Number(b.closest('tr').id.replace('channel-row-', ''))),
                bar: document.getElementById('selectionBar').hidden ? 'hidden' : document.getElementById('selectionCount').textContent,
                all: box(document.getElementById('selectAllShown')),
                groups: [...document.querySelectorAll('#channelTableBody .group-header')].map(
                    (g) => `${g.querySelector('.group-tag').textContent}:${box(g.querySelector('.group-check'))}`
                ),
            };
        });
    }

    test('row, group and select-all boxes; the bar appears with a selection', async () => {
        await setView({ search: 'selcase' });
        assert.deepEqual(await selectionState(), {
            checked: [],
            bar: 'hidden',
            all: 'none',
            groups: ['兰:none', '松:none', '其他:none'],
        });

        // By keyboard: Space on a focused row box.
        await page.focus('#channel-row-21 .row-check');
        await page.keyboard.press('Space');
        assert.deepEqual(await selectionState(), {
            checked: [21],
            bar: '已选 1 个',
            all: 'some',
            groups: ['兰:none', '松:some', '其他:none'],
        });

        await page.click('#channelTableBody .group-header:has-text("兰") .group-check');
        assert.deepEqual(await selectionState(), {
            checked: [24, 23, 21],
            bar: '已选 3 个',
            all: 'some',
            groups: ['兰:all', '松:some', '其他:none'],
        });

        await page.click('#selectAllShown');
        assert.deepEqual(await selectionState(), {
            checked: [24, 23, 22, 21, 26, 25],
            bar: '已选 6 个',
            all: 'all',
            groups: ['兰:all', '松:all', '其他:all'],
        });

        // The selection stays while the view changes; select-all then covers the new view.
        await setView({ search: 'selcase plain' });
        assert.deepEqual(await selectionState(), { checked: [26, 25], bar: '已选 6 个', all: 'all', groups: ['其他:all'] });
        await page.click('#selectAllShown');
        assert.equal((await selectionState()).bar, '已选 4 个');
        await setView({ search: 'selcase' });
        assert.deepEqual(await selectionState(), {
            checked: [24, 23, 22, 21],
            bar: '已选 4 个',
            all: 'some',
            groups: ['兰:all', '松:all', '其他:none'],
        });

        await page.click('#selectionBar button:text-is("清除选择")');
        assert.deepEqual(await selectionState(), {
            checked: [],
            bar: 'hidden',
            all: 'none',
            groups: ['兰:none', '松:none', '其他:none'],
        });
        await setView();
    });
});

describe('batch probes', () => {
    test('"测试全部" probes what the filter shows, at most 4 at a time, with progress to the total', async () => {
        await setView({ search: 'batchcase' });
        const ids = Array.from({ length: 12 }, (_, i) => 31 + i);
        stack.upstream.resetMaxInFlight();
        const before = stack.upstream.requests.length;
        const shownDialogs = page.dialogs.length;

        page.confirmAnswers.push(true);
        await page.click('#testAllBtn');
        await page.waitForFunction(() => document.getElementById('batchProgressText').textContent.startsWith('完成'), null, {
            timeout: 30000,
        });
        assert.deepEqual(page.dialogs.slice(shownDialogs), [{ type: 'confirm', message: '确定要测试 12 个渠道吗？' }]);

        assert.equal(await text('#batchProgressText'), '完成 12 / 12 · 成功 10 · 失败 2');
        assert.deepEqual(await page.$eval('#batchProgressBar', (p) => [p.value, p.max]), [12, 12]);
        assert.equal(stack.upstream.maxInFlight, 4);
        const sent = stack.upstream.requests.slice(before);
        assert.equal(sent.length, 12);
        assert.deepEqual(sent.filter((r) => r.url.startsWith('/fail/')).length, 2);

        // Each result is in the panel as a single probe's would be.
        const entries = await page.$$eval('#testResultsPanel .test-result-item', (items) =>
            items.map((i) => [Number(i.dataset.channelId), i.classList.contains('success') ? 'success' : 'error'])
        );
        assert.deepEqual(
            entries.map(([id]) => id).sort((a, b) => a - b),
            ids
        );
        assert.deepEqual(
            entries.filter(([, state]) => state === 'error').map(([id]) => id).sort(),
            [34, 39]
        );
        for (const id of ids.filter((i) => i !== 34 && i !== 39)) {
            assert.match(await page.$eval(`#channel-row-${id}`, (tr) => tr.cells[3].textContent), /^\d+ms$/);
            assert.notEqual(stack.db.channel(id).response_time, null);
        }
        assert.equal(await page.$eval('#testAllBtn', (b) => b.disabled), false);
        await page.screenshot({ path: path.join(stack.artifacts, 'batch-finished-1400.png'), fullPage: true });
    });

    test('"只看失败" shows only the failed entries', async () => {
        const visible = () =>
            page.$$eval('#testResultsPanel .test-result-item', (items) =>
                items.filter((i) => i.offsetParent !== null).map((i) => i.className.replace('test-result-item ', ''))
            );
        assert.ok((await visible()).includes('success'));
        await page.click('#failuresOnly');
        assert.deepEqual(await visible(), ['error', 'error']);
        await page.screenshot({ path: path.join(stack.artifacts, 'failures-only-1400.png'), fullPage: true });
        await page.click('#failuresOnly');
        assert.equal((await visible()).length, 12);
    });

    test('stop ends the batch after the probes in flight; one probe per channel across single and batch', async () => {
        await setView({ search: 'heldcase' });
        const held = () => stack.upstream.requestsTo('/held/');

        // A single probe first: the batch does not probe that channel again.
        await page.click('#test-btn-58');
        await stack.upstream.waitForRequests('/held/', 1);
        page.confirmAnswers.push(true);
        await page.click('#testAllBtn');
        await stack.upstream.waitForRequests('/held/', 4);
        await page.waitForTimeout(200);
        assert.equal(held().length, 4);
        assert.equal(await text('#batchProgressText'), '测试中 0 / 8 · 成功 0 · 失败 0');
        await page.screenshot({ path: path.join(stack.artifacts, 'batch-running-1400.png'), fullPage: true });

        await page.click('#batchStopBtn');
        assert.equal(await text('#batchProgressText'), '正在停止 0 / 8 · 成功 0 · 失败 0');
        stack.upstream.release();
        await page.waitForFunction(() => document.getElementById('batchProgressText').textContent.startsWith('已停止'));
        assert.equal(await text('#batchProgressText'), '已停止 4 / 8 · 成功 4 · 失败 0');
        await page.waitForTimeout(300);
        // One request per channel: the channel probed singly was not probed again by the batch.
        assert.deepEqual(held().map((r) => r.url.split('/')[2]).sort(), ['c55', 'c56', 'c57', 'c58']);
        assert.deepEqual(
            await page.$$eval('#testResultsPanel .test-result-item.success', (items) =>
                items.map((i) => Number(i.dataset.channelId)).filter((id) => id > 50 && id < 60).sort()
            ),
            [55, 56, 57, 58]
        );
        await page.click('#batchCloseBtn');
        assert.equal(await page.$eval('#batchProgress', (b) => b.hidden), true);
        await setView();
    });
});

describe('model choice', () => {
    function menuItems() {
        return page.$$eval('#modelMenu [role="menuitemradio"]', (items) =>
            items.map((i) => `${i.getAttribute('aria-checked') === 'true' ? '*' : ''}${i.textContent}`)
        );
    }

    async function probe(id) {
        const request = page.waitForRequest((r) => r.url().includes(`/api/channel/${id}/test`));
        const sent = stack.upstream.requests.length;
        await page.click(`#test-btn-${id}`);
        const url = (await request).url();
        await page.waitForFunction(
            (channel) => document.querySelector(`#testResultsPanel .test-result-item[data-channel-id="${channel}"]:not(.testing)`),
            id
        );
        return { query: new URL(url).search, model: JSON.parse(stack.upstream.requests[sent].body).model };
    }

    test('the menu lists the default and the models; the chosen model is sent, the default sends none', async () => {
        await setView({ search: 'modelcase' });
        const button = '#channel-row-61 .model-btn';
        assert.equal(await page.getAttribute(button, 'aria-label'), '测试模型: 默认');

        // By keyboard: open, move down twice, choose.
        await page.focus(button);
        await page.keyboard.press('Enter');
        assert.deepEqual(await menuItems(), ['*默认 (gpt-4o)', 'gpt-4o', 'claude-3']);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), '默认 (gpt-4o)');
        await page.screenshot({ path: path.join(stack.artifacts, 'model-menu-1400.png') });
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        assert.equal(await page.$eval('#modelMenu', (m) => m.hidden), true);
        assert.equal(await page.getAttribute(button, 'aria-label'), '测试模型: claude-3');
        assert.equal(await page.evaluate(() => document.activeElement.className), 'model-btn chosen');

        assert.deepEqual(await probe(61), { query: '?model=claude-3', model: 'claude-3' });
        assert.match(
            await page.$eval('#testResultsPanel .test-result-item[data-channel-id="61"] .test-result-title', (t) => t.textContent),
            /modelcase.*claude-3$/
        );

        // Escape closes the menu without a change; then back to the default by mouse.
        await page.click(button);
        assert.deepEqual(await menuItems(), ['默认 (gpt-4o)', 'gpt-4o', '*claude-3']);
        await page.keyboard.press('Escape');
        assert.equal(await page.$eval('#modelMenu', (m) => m.hidden), true);
        assert.equal(await page.getAttribute(button, 'aria-label'), '测试模型: claude-3');
        await page.click(button);
        await page.click('#modelMenu [role="menuitemradio"]:has-text("默认")');
        assert.equal(await page.getAttribute(button, 'aria-label'), '测试模型: 默认');

        // No choice: no query parameter, and the server's rule picks the first listed model.
        assert.deepEqual(await probe(61), { query: '', model: 'gpt-4o' });
        await setView();
    });
});

describe('automatic refresh', () => {
    test('off by default; when chosen, the list reloads by itself', async () => {
        assert.equal(await page.$eval('#autoRefresh', (s) => s.value), '0');
        stack.db.addChannels([{ id: 70, name: 'arrived later', status: 1 }]);
        await page.waitForTimeout(1000);
        assert.equal(await page.$('#channel-row-70'), null);

        await page.selectOption('#autoRefresh', '10');
        await page.waitForSelector('#channel-row-70', { state: 'attached', timeout: 15000 });
        assert.equal(await text('#autoRefreshStatus'), '');
        await page.selectOption('#autoRefresh', '0');
    });
});

describe('keyboard', () => {
    // Each new control: its accessible name, and whether Tab from the element before it reaches it
    // with a visible focus ring.
    test('every new control is reached by Tab, shows its focus and has a name', async () => {
        await setView({ search: 'selcase' });
        await page.click('#channel-row-21 .row-check');
        const controls = [
            ['#channelSearch', '搜索渠道（ID、名称、标签、模型、地址）'],
            ['#sortMode', '排序'],
            ['#autoRefresh', '自动刷新'],
            ['#selectAllShown', '全选显示的'],
            ['#testAllBtn', '测试全部'],
            ['#testSelectedBtn', '测试所选'],
            ['#enableSelectedBtn', '启用所选'],
            ['#disableSelectedBtn', '禁用所选'],
            ['#selectionBar button:text-is("清除选择")', '清除选择'],
            ['#channelTableBody .group-check', '选择分组 兰'],
            ['#channel-row-22 .row-check', '选择渠道 #22'],
            ['#channel-row-22 .model-btn', '测试模型: 默认'],
            ['#failuresOnly', '只看失败'],
        ];
        for (const [selector, name] of controls) {
            const handle = await page.$(selector);
            const found = await handle.evaluate((el) => {
                const label = el.getAttribute('aria-label') ?? el.labels?.[0]?.textContent ?? el.textContent;
                // Focus whatever comes before it in the tab order, then press Tab.
                const all = [...document.querySelectorAll('input, select, button, [tabindex]')].filter(
                    (e) => e.tabIndex >= 0 && !e.disabled && e.offsetParent !== null
                );
                const previous = all[all.indexOf(el) - 1];
                previous.focus();
                return label.trim();
            });
            assert.equal(found, name, selector);
            await page.keyboard.press('Tab');
            const focus = await handle.evaluate((el) => ({
                focused: document.activeElement === el,
                visible: el.matches(':focus-visible'),
                outline: `${getComputedStyle(el).outlineStyle} ${getComputedStyle(el).outlineWidth}`,
            }));
            assert.deepEqual(focus, { focused: true, visible: true, outline: 'solid 2px' }, selector);
        }
        await page.click('#selectionBar button:text-is("清除选择")');
        await setView();
    });
});
