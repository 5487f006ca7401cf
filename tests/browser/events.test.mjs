// The dashboard's events view in Chromium against the real server and database: operators'
// status changes listed newest first with who made them and through which route, the filter by
// channel, server text shown as text, the keyboard, the dark scheme and a phone's width.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { baseUrl, newPage, openDashboard, signIn, startStack } from './harness.mjs';

const markupName = 'fyx <b>bold</b><img src=x onerror="window.__pwned=1">';

let stack;
let page;
let operatorId;

before(async () => {
    stack = await startStack('events', (db) => {
        db.addChannels([
            { id: 1, name: 'qaf-one', status: 1 },
            { id: 2, name: 'kje-two', status: 1 },
            { id: 3, name: markupName, status: 2 },
        ]);
    });
    operatorId = Number(stack.db.query("SELECT id FROM users WHERE username = 'operator'")[0][0]);
    await signIn(stack.context);
    // A change made before the page opens: the view lists it at once.
    const put = await stack.context.request.put(`${baseUrl}/api/channel/3/status`, { data: { status: 1 } });
    assert.equal((await put.json()).message, '渠道已启用');
    page = await newPage(stack.context);
    await openDashboard(page);
    await page.waitForSelector('#eventsList .event-item');
});

after(async () => {
    await stack?.close();
});

// The view's items, newest first, each as its parts' texts.
function items() {
    return page.$$eval('#eventsList .event-item', (list) =>
        list.map((item) => ({
            channel: item.dataset.channelId,
            head: [...item.querySelector('.event-head').children].slice(0, 2).map((e) => e.textContent),
            who: item.querySelector('.event-who').textContent,
            time: item.querySelector('.event-time').textContent,
        }))
    );
}

async function filterBy(text) {
    await page.fill('#eventsChannel', text);
    await page.press('#eventsChannel', 'Enter');
}

function contrast(a, b) {
    const luminance = (rgb) => {
        const [r, g, b2] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
            const c = v / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
    };
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
}

describe('events view', () => {
    test("an operator's change on the page appears at the top with who, the route and the statuses", async () => {
        const before = await items();
        assert.equal(before.length, 1);
        assert.deepEqual(before[0].head, [`#3 ${markupName}`, '禁用 → 启用']);
        // The name is text, never markup.
        assert.equal(await page.$('#eventsList b, #eventsList img'), null);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);

        page.confirmAnswers.push(true);
        await page.click('#channel-row-1 .btn-disable');
        await page.waitForFunction(() => document.querySelectorAll('#eventsList .event-item').length === 2);
        const [newest, older] = await items();
        assert.equal(newest.channel, '1');
        assert.deepEqual(newest.head, ['#1 qaf-one', '启用 → 禁用']);
        assert.equal(newest.who, `操作员 operator (#${operatorId}) · PUT /api/channel/:id/status`);
        assert.match(newest.time, /^\d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d{2}:\d{2}$/);
        assert.equal(older.channel, '3');
        assert.equal(stack.db.channel(1).status, 2);
    });

    test('the bulk route: one event per channel, named from the list', async () => {
        await page.click('.tab-btn:text-is("全部")');
        await page.check('#channel-row-2 .row-check');
        page.confirmAnswers.push(true);
        await page.click('#disableSelectedBtn');
        await page.waitForFunction(() => document.querySelector('#eventsList .event-item')?.dataset.channelId === '2');
        const [newest] = await items();
        assert.deepEqual(newest.head, ['#2 kje-two', '禁用']);
        assert.equal(newest.who, `操作员 operator (#${operatorId}) · PUT /api/channels/status`);
        assert.equal((await items()).length, 3);
    });

    test('the channel filter narrows the list, and clearing it shows every event again', async () => {
        await filterBy('3');
        await page.waitForFunction(() => document.querySelectorAll('#eventsList .event-item').length === 1);
        assert.deepEqual((await items()).map((i) => i.channel), ['3']);
        assert.equal(await page.textContent('#eventsStatus'), '只看渠道 #3');

        await filterBy('99');
        await page.waitForFunction(() => document.querySelectorAll('#eventsList .event-item').length === 0);
        assert.equal(await page.textContent('#eventsStatus'), '渠道 #99 暂无事件');

        // Not an id: said so, and the list stays as it was.
        await filterBy('abc');
        assert.equal(await page.textContent('#eventsStatus'), '请输入渠道 ID（正整数），清空则看全部');

        await filterBy('');
        await page.waitForFunction(() => document.querySelectorAll('#eventsList .event-item').length === 3);
        assert.deepEqual((await items()).map((i) => i.channel), ['2', '1', '3']);
        assert.equal(await page.textContent('#eventsStatus'), '');
    });

    test('the list refreshes with the channel list, and the filter and the list are keyboard reachable', async () => {
        // A change made elsewhere shows after the list's refresh.
        const put = await stack.context.request.put(`${baseUrl}/api/channel/1/status`, { data: { status: 1 } });
        assert.equal((await put.json()).success, true);
        await page.click('.toolbar .btn-primary');
        await page.waitForFunction(() => document.querySelectorAll('#eventsList .event-item').length === 4);
        assert.deepEqual((await items())[0].head, ['#1 qaf-one', '禁用 → 启用']);

        await page.focus('#failuresOnly');
        const reached = [];
        for (let i = 0; i < 6; i++) {
            await page.keyboard.press('Tab');
            reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
        }
        assert.ok(reached.includes('eventsChannel'), reached.join(', '));
        assert.ok(reached.includes('eventsList'), reached.join(', '));
        assert.ok(reached.includes('刷新事件'), reached.join(', '));
    });

    test("readable in the dark scheme, and within a phone's width", async () => {
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            for (const width of [1400, 390]) {
                await page.setViewportSize({ width, height: 900 });
                const seen = await page.evaluate(() => {
                    const style = (s) => getComputedStyle(document.querySelector(s));
                    const view = document.getElementById('eventsView').getBoundingClientRect();
                    return {
                        who: [style('.event-who').color, style('.event-item').backgroundColor],
                        channel: [style('.event-channel').color, style('.event-item').backgroundColor],
                        status: [style('.events-header h3').color, style('.main-content').backgroundColor],
                        scrollWidth: document.documentElement.scrollWidth,
                        clientWidth: document.documentElement.clientWidth,
                        view: [view.left, view.right],
                    };
                });
                const what = `${scheme} ${width}px`;
                for (const pair of [seen.who, seen.channel, seen.status]) {
                    assert.ok(contrast(pair[0], pair[1]) >= 4.5, `${what}: ${pair[0]} on ${pair[1]}`);
                }
                assert.ok(seen.scrollWidth <= seen.clientWidth, `${what}: page ${seen.scrollWidth}px wide`);
                assert.ok(seen.view[0] >= 0 && seen.view[1] <= seen.clientWidth, `${what}: view at ${seen.view}`);
                await page.screenshot({ path: `${stack.artifacts}/events-${scheme}-${width}.png`, fullPage: true });
            }
        }
        await page.emulateMedia({ colorScheme: 'light' });
    });
});
