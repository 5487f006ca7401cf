// The stylesheet in Chromium: the two panels and the two breakpoints, cell paddings, the sticky
// table head with hundreds of channels, hover colours; full-page screenshots at three widths.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { baseUrl, newPage, openDashboard, signIn, startStack } from './harness.mjs';

const height = 900;
let stack;
let page;

before(async () => {
    stack = await startStack('layout', (db, upstream) => {
        const names = [
            'qaf-pro 主线', 'qaf 备用', 'kje-east', 'fyx 海外', 'jeq-team', 'qj 测试', 'xv-mini',
            'kvoa kvoe 混合', 'MyProduct', 'team-pro', 'plain upstream', '',
        ];
        const shown = names.map((name, i) => ({
            id: i + 1,
            name,
            status: i === 8 ? 7 : 1,
            response_time: i % 3 === 0 ? 800 + 37 * i : null,
            base_url: `${upstream.baseUrl}/${i === 1 ? 'fail' : 'ok'}`,
        }));
        const bulk = Array.from({ length: 300 }, (_, i) => ({ id: 1000 + i, name: `bulk ${i}`, status: 3 }));
        db.addChannels([...shown, ...bulk]);
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await page.setViewportSize({ width: 1400, height });
    await openDashboard(page);
    // A success and a failure in the results panel, for the screenshots.
    for (const [id, state] of [[1, 'success'], [2, 'error'], [4, 'success']]) {
        await page.click(`#test-btn-${id}`);
        await page.waitForSelector(`.test-result-item.${state}[data-channel-id="${id}"]`);
    }
});

after(async () => {
    await stack?.close();
});

async function clickTab(text) {
    await page.click(`.tab-btn:text-is("${text}")`);
}

// Boxes and computed styles of the parts that the breakpoints change.
function measure() {
    return page.evaluate(() => {
        const box = (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
        };
        const q = (s) => document.querySelector(s);
        const style = (s) => getComputedStyle(q(s));
        const right = style('.right-panel');
        return {
            split: { ...box(q('.split-layout')), direction: style('.split-layout').flexDirection },
            left: box(q('.left-panel')),
            right: {
                ...box(q('.right-panel')),
                border: `${right.borderLeftWidth} ${right.borderTopWidth} ${right.borderTopStyle} ${right.borderTopColor}`,
                padding: `${right.paddingLeft} ${right.paddingTop}`,
                minHeight: right.minHeight,
            },
            header: { direction: style('.header').flexDirection, h1: box(q('.header h1')), user: box(q('.user-info')) },
            toolbar: { direction: style('.toolbar').flexDirection, box: box(q('.toolbar')), button: box(q('.toolbar .btn-primary')) },
            stats: `${style('.stats').flexWrap} ${style('.stats').rowGap}`,
            tabs: {
                overflow: style('.tabs').overflowX,
                tops: [...document.querySelectorAll('.tab-btn')].map((b) => b.getBoundingClientRect().top),
            },
            th: `${style('th').padding} ${style('th').fontSize}`,
            td: `${style('.channel-row td').padding} ${style('.channel-row td').fontSize}`,
            groupTd: style('.group-header td').padding,
        };
    });
}

function near(actual, expected, what) {
    assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual} is not ${expected}`);
}

describe('layout', () => {
    test('side by side above 1200px, stacked at 1200px and below, compact at 768px', async () => {
        const cases = [
            { width: 1201, stacked: false, compact: false },
            { width: 1200, stacked: true, compact: false },
            { width: 768, stacked: true, compact: true },
        ];
        for (const c of cases) {
            const what = `${c.width}px`;
            await page.setViewportSize({ width: c.width, height });
            await clickTab('启用');
            const m = await measure();

            if (c.stacked) {
                assert.equal(m.split.direction, 'column', what);
                near(m.right.top, m.left.bottom + 20, `${what} results below the table`);
                near(m.left.width, m.split.width, `${what} table panel width`);
                near(m.right.width, m.split.width, `${what} results panel width`);
                assert.equal(m.right.border, '0px 2px solid rgb(233, 236, 239)', what);
                assert.equal(m.right.padding, '0px 20px', what);
                assert.equal(m.right.minHeight, '400px', what);
                near(m.split.height, m.left.height + 20 + m.right.height, `${what} height follows the content`);
            } else {
                assert.equal(m.split.direction, 'row', what);
                near(m.left.top, m.right.top, `${what} panels on one line`);
                near(m.right.left, m.left.right + 20, `${what} 20px between the panels`);
                near(m.left.width, m.right.width, `${what} halves`);
                near(m.split.height, Math.max(height - 320, 500), `${what} panel height`);
                assert.equal(m.right.border, '2px 0px none rgb(0, 0, 0)', what);
                assert.equal(m.right.padding, '20px 0px', what);
            }

            if (c.compact) {
                assert.equal(m.header.direction, 'column', what);
                near(m.header.user.top, m.header.h1.bottom + 15, `${what} greeting below the heading`);
                assert.equal(m.toolbar.direction, 'column', what);
                near(m.toolbar.button.width, m.toolbar.box.width, `${what} toolbar items stretched`);
                assert.equal(m.stats, 'wrap 10px', what);
                assert.equal(m.tabs.overflow, 'auto', what);
                assert.equal(new Set(m.tabs.tops).size, 1, `${what} tabs on one line`);
                assert.equal(m.th, '8px 14px', what);
                assert.equal(m.td, '8px 14px', what);
            } else {
                assert.equal(m.header.direction, 'row', what);
                assert.equal(m.toolbar.direction, 'row', what);
                assert.equal(m.th, '12px 14px', what);
                assert.equal(m.td, '12px 14px', what);
            }
            assert.equal(m.groupTd, '10px 12px', `${what} group header cells`);

            // The placeholder cell keeps its 40px at every width.
            await clickTab('禁用');
            assert.equal(await page.$eval('td.loading', (td) => `${td.textContent} ${getComputedStyle(td).padding}`), '暂无渠道数据 40px');
            await clickTab('启用');

            await page.screenshot({ path: path.join(stack.artifacts, `dashboard-${c.width}.png`), fullPage: true });
        }
        await page.setViewportSize({ width: 1400, height });
    });

    test('with hundreds of channels the page keeps its height and the table scrolls under its head', async () => {
        await clickTab('禁用');
        const emptyHeight = await page.evaluate(() => document.documentElement.scrollHeight);
        await clickTab('全部');
        assert.ok((await page.$$('.channel-row')).length > 300);
        assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), emptyHeight);
        near((await measure()).split.height, height - 320, 'panel height');

        const scrolled = await page.$eval('.table-container', (box) => {
            box.scrollTop = 4000;
            const head = box.querySelector('thead').getBoundingClientRect();
            const frame = box.getBoundingClientRect();
            const middle = document.elementFromPoint(head.left + 30, (head.top + head.bottom) / 2);
            return {
                scrollable: box.scrollHeight > box.clientHeight,
                scrollTop: box.scrollTop,
                headTop: head.top - frame.top - box.clientTop,
                onTop: middle.tagName,
                position: getComputedStyle(box.querySelector('thead')).position,
                background: getComputedStyle(box.querySelector('thead')).backgroundColor,
            };
        });
        assert.deepEqual(scrolled, {
            scrollable: true,
            scrollTop: 4000,
            headTop: 0,
            onTop: 'TH',
            position: 'sticky',
            background: 'rgb(248, 249, 250)',
        });
        await page.screenshot({ path: path.join(stack.artifacts, 'dashboard-1400-scrolled.png') });
        await page.$eval('.table-container', (box) => (box.scrollTop = 0));
        await clickTab('启用');
    });

    test('hover: group rows stay grey, channel rows light up, the active tab keeps its accent', async () => {
        await clickTab('全部');
        const background = (selector) => page.$eval(selector, (e) => getComputedStyle(e).backgroundColor);

        await page.hover('.group-header');
        assert.equal(await background('.group-header'), 'rgb(233, 236, 239)');

        await page.hover('#channel-row-3');
        await page.waitForFunction(
            () => getComputedStyle(document.getElementById('channel-row-3')).backgroundColor === 'rgb(248, 249, 250)'
        );

        await page.hover('.tab-btn.active');
        assert.deepEqual(
            await page.$eval('.tab-btn.active', (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]),
            ['rgb(102, 126, 234)', 'rgb(255, 255, 255)']
        );
        await page.hover('.tab-btn:not(.active)');
        assert.deepEqual(
            await page.$eval('.tab-btn:not(.active):hover', (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]),
            ['rgb(248, 249, 250)', 'rgb(73, 80, 87)']
        );

        // A status other than 1, 2 and 3 shows its text without a background.
        assert.deepEqual(
            await page.$eval('#channel-row-9 .status-badge', (b) => [b.textContent, getComputedStyle(b).backgroundColor]),
            ['未知', 'rgba(0, 0, 0, 0)']
        );
        await clickTab('启用');
    });

    test('the sign-in page: a centred card on the gradient', async () => {
        const login = await stack.context.newPage();
        await stack.context.clearCookies();
        for (const width of [1201, 768]) {
            await login.setViewportSize({ width, height });
            await login.goto(`${baseUrl}/login`);
            const card = await login.$eval('.login-box', (b) => {
                const r = b.getBoundingClientRect();
                return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
            });
            near(card.width, 400, `${width}px card width`);
            near(card.left, width - card.right, `${width}px centred across`);
            near(card.top, height - card.bottom, `${width}px centred down`);
            assert.match(
                await login.$eval('body', (b) => getComputedStyle(b).backgroundImage),
                /^linear-gradient\(135deg, rgb\(102, 126, 234\) 0%, rgb\(118, 75, 162\) 100%\)$/
            );
            await login.screenshot({ path: path.join(stack.artifacts, `login-${width}.png`), fullPage: true });
        }
        await login.close();
    });
});
