// The dashboard with more channels than the table shows in full (5,000 here): the table body
// holds only the rows near the viewport and follows the scrolling, while every channel stays
// reachable by scrolling and by the search, select-all counts every channel of the view, the
// rows' buttons act on their channels, and a view small enough is the full table again.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack } from './harness.mjs';

const total = 5000;
let stack;
let page;

before(async () => {
    stack = await startStack('fleet-window', (db, upstream) => {
        db.addChannels(
            Array.from({ length: total }, (_, i) => {
                const id = i + 1;
                return {
                    id,
                    name: id === 4321 ? 'needle-4321' : `${id % 3 ? 'qaf' : 'kje'} win ${id}`,
                    status: id % 10 === 0 ? 2 : 1,
                    base_url: `${upstream.baseUrl}/ok`,
                };
            })
        );
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await openDashboard(page);
    await page.click('.tab-btn:text-is("全部")');
    await page.selectOption('#sortMode', 'id');
});

after(async () => {
    await stack?.close();
});

// The ids of the channel rows in the table body, in order.
function rowIds() {
    return page.$$eval('#channelTableBody tr.channel-row', (rows) => rows.map((r) => Number(r.id.slice('channel-row-'.length))));
}

// Scrolls the table to its end (again while the rows' measured heights move the end).
async function scrollToEnd() {
    for (let i = 0; i < 20; i++) {
        const atEnd = await page.evaluate(() => {
            const box = document.querySelector('.table-container');
            box.scrollTop = box.scrollHeight;
            return new Promise((resolve) =>
                requestAnimationFrame(() => setTimeout(() => resolve(box.scrollTop + box.clientHeight >= box.scrollHeight - 1), 50))
            );
        });
        if (atEnd) {
            return;
        }
    }
    throw new Error('the table did not settle at its end');
}

describe('a view of thousands of channels', () => {
    test('holds few rows, in order, and reaches the last channel by scrolling', async () => {
        assert.equal(await page.textContent('#filterCount'), `显示 ${total} / ${total}`);
        const top = await rowIds();
        assert.equal(top[0], 1);
        assert.ok(top.length < 200, `${top.length} rows in the table`);
        assert.deepEqual(top, Array.from({ length: top.length }, (_, i) => i + 1));

        await scrollToEnd();
        const end = await rowIds();
        assert.equal(end.at(-1), total);
        assert.ok(end.length < 200, `${end.length} rows in the table`);
        assert.deepEqual(end, Array.from({ length: end.length }, (_, i) => total - end.length + 1 + i));
        // The last row is inside the visible part of the scroll box.
        const visible = await page.evaluate(() => {
            const row = document.getElementById('channel-row-5000').getBoundingClientRect();
            const box = document.querySelector('.table-container').getBoundingClientRect();
            return row.top >= box.top && row.bottom <= box.bottom + 1;
        });
        assert.ok(visible);
    });

    test('the search finds a channel far down the list; a small view is the full table', async () => {
        await page.fill('#channelSearch', 'needle');
        await page.waitForSelector('#channel-row-4321');
        assert.equal(await page.textContent('#filterCount'), `显示 1 / ${total}`);
        assert.deepEqual(await rowIds(), [4321]);
        assert.equal(await page.$$eval('#channelTableBody > tr', (rows) => rows.length), 1);

        // The "禁用" tab shows its 500 channels in full, without spacers.
        await page.fill('#channelSearch', '');
        await page.click('.tab-btn:text-is("禁用")');
        await page.waitForFunction(() => document.querySelectorAll('#channelTableBody tr.channel-row').length === 500);
        assert.equal(await page.$('#channelTableBody .window-spacer'), null);
        assert.ok((await rowIds()).every((id) => id % 10 === 0));
        await page.click('.tab-btn:text-is("全部")');
        await page.waitForSelector('#channelTableBody .window-spacer', { state: 'attached' });
    });

    test('select-all counts every channel of the view, also rows made later', async () => {
        await page.fill('#channelSearch', 'qaf');
        let shown = 0;
        for (let id = 1; id <= total; id++) {
            shown += id % 3 && id !== 4321 ? 1 : 0;
        }
        assert.equal(await page.textContent('#filterCount'), `显示 ${shown} / ${total}`);
        await page.click('#selectAllShown');
        assert.equal(await page.textContent('#selectionCount'), `已选 ${shown} 个`);
        await scrollToEnd();
        assert.equal(await page.$eval('#channel-row-4999 .row-check', (b) => b.checked), true);
        await page.click('#selectionBar button:text-is("清除选择")');
        assert.equal(await page.$eval('#channel-row-4999 .row-check', (b) => b.checked), false);
        await page.fill('#channelSearch', '');
    });

    test("a row's buttons act on its channel after scrolling; a refresh keeps the place", async () => {
        await scrollToEnd();
        await page.click('#test-btn-4999');
        await page.waitForSelector('.test-result-item.success[data-channel-id="4999"]');
        assert.match(await page.$eval('#channel-row-4999', (tr) => tr.cells[3].textContent), /^\d+ms$/);

        page.confirmAnswers.push(true);
        await page.click('#channel-row-4998 .btn-disable');
        await page.waitForFunction(() => document.querySelector('#channel-row-4998 .status-badge').textContent === '已禁用');
        assert.equal(stack.db.channel(4998).status, 2);

        // A refresh shows what changed meanwhile and stays where the table was.
        stack.db.exec('UPDATE channels SET response_time = 777 WHERE id = 4997');
        const before = await page.evaluate(() => document.querySelector('.table-container').scrollTop);
        await page.click('.toolbar .btn-primary');
        await page.waitForFunction(() => document.querySelector('#channel-row-4997')?.cells[3].textContent === '777ms');
        const after = await page.evaluate(() => document.querySelector('.table-container').scrollTop);
        assert.ok(Math.abs(after - before) < 50, `scrolled from ${before} to ${after}`);
        assert.ok((await rowIds()).includes(total));
    });
});
