// The look of the fleet controls in Chromium: dark colours only when the system prefers them,
// cards without sideways scrolling below 600px, and full-page screenshots of the new states at
// 1201, 768 and 390px in both schemes.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { newPage, openDashboard, signIn, startStack } from './harness.mjs';

const height = 900;
let stack;
let page;

before(async () => {
    stack = await startStack('fleet-layout', (db, upstream) => {
        const names = [
            'qaf-pro 主线', 'qaf 备用', 'kje-east', 'fyx 海外', 'jeq-team', 'qj 测试', 'xv-mini',
            'kvoa kvoe 混合', 'MyProduct', 'team-pro', 'plain upstream with a rather long name', '',
        ];
        const now = Math.floor(Date.now() / 1000);
        db.addChannels(
            names.map((name, i) => ({
                id: 9990 + i,
                name,
                status: i === 8 ? 3 : i === 9 ? 2 : 1,
                response_time: i % 3 === 0 ? 800 + 37 * i : null,
                base_url: `${upstream.baseUrl}/${i % 5 === 1 ? 'fail' : 'ok'}`,
                models: 'gpt-4o,gpt-4o-mini,claude-3-5-sonnet-latest',
            }))
        );
        db.exec(`UPDATE channels SET test_time = ${now} - (id - 9990) * 1500 WHERE id % 2 = 0`);
    });
    await signIn(stack.context);
    page = await newPage(stack.context);
    await page.setViewportSize({ width: 1400, height });
    await openDashboard(page);
});

after(async () => {
    await stack?.close();
});

// WCAG contrast ratio of two "rgb(...)" colours.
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

// Text colour and the background it stands on, for a few texts of the page.
function colours() {
    return page.evaluate(() => {
        const style = (s) => getComputedStyle(document.querySelector(s));
        const pair = (text, back) => [style(text).color, style(back).backgroundColor];
        return {
            body: style('body').backgroundImage,
            card: style('.main-content').backgroundColor,
            cell: pair('.channel-row td', '.main-content'),
            heading: pair('th', 'thead'),
            tab: pair('.tab-btn:not(.active)', '.main-content'),
            count: pair('.filter-count', '.main-content'),
            search: pair('#channelSearch', '#channelSearch'),
            badge: pair('.status-enabled', '.status-enabled'),
            group: pair('.group-count', '.group-header'),
            result: pair('.test-result-message', '.test-result-item'),
        };
    });
}

describe('colour schemes', () => {
    test('the specified palette in the light scheme; dark colours, readable, when the system prefers them', async () => {
        await page.click('#test-btn-9992');
        await page.waitForSelector('.test-result-item.success[data-channel-id="9992"]');

        await page.emulateMedia({ colorScheme: 'light' });
        const light = await colours();
        assert.equal(light.body, 'linear-gradient(135deg, rgb(102, 126, 234) 0%, rgb(118, 75, 162) 100%)');
        assert.equal(light.card, 'rgb(255, 255, 255)');
        assert.deepEqual(light.cell, ['rgb(85, 85, 85)', 'rgb(255, 255, 255)']);
        assert.deepEqual(light.badge, ['rgb(21, 87, 36)', 'rgb(212, 237, 218)']);

        await page.emulateMedia({ colorScheme: 'dark' });
        const dark = await colours();
        assert.notEqual(dark.body, light.body);
        for (const [what, [text, back]] of Object.entries(dark)) {
            if (Array.isArray(dark[what])) {
                assert.ok(contrast(text, back) >= 4.5, `${what}: ${text} on ${back}`);
            }
        }
        const cardLuminance = contrast(dark.card, 'rgb(0, 0, 0)');
        assert.ok(cardLuminance < 2, `the card is dark: ${dark.card}`);
        await page.emulateMedia({ colorScheme: 'light' });
    });
});

describe('phones', () => {
    test('below 600px each row is a card and nothing scrolls sideways; from 600px rows stay rows', async () => {
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await page.setViewportSize({ width: 390, height });
            await page.click('.tab-btn:text-is("全部")');
            const phone = await page.evaluate(() => {
                const rows = [...document.querySelectorAll('#channelTableBody tr.channel-row')];
                const width = document.documentElement.clientWidth;
                return {
                    scrollWidth: document.documentElement.scrollWidth,
                    width,
                    display: [...new Set(rows.map((r) => getComputedStyle(r).display))],
                    outside: rows
                        .flatMap((r) => [r, ...r.cells])
                        .filter((e) => {
                            const box = e.getBoundingClientRect();
                            return box.left < 0 || box.right > width;
                        })
                        .map((e) => e.id || e.tagName),
                    head: document.querySelector('#channelTable thead').getBoundingClientRect().height,
                };
            });
            assert.ok(phone.scrollWidth <= phone.width, `${scheme}: page ${phone.scrollWidth}px wide at ${phone.width}px`);
            assert.deepEqual(phone.display, ['flex'], scheme);
            assert.deepEqual(phone.outside, [], scheme);
            assert.ok(phone.head <= 1, scheme);
        }

        await page.setViewportSize({ width: 600, height });
        assert.deepEqual(
            await page.evaluate(() => [
                getComputedStyle(document.querySelector('#channelTableBody tr.channel-row')).display,
                document.querySelector('#channelTable thead').getBoundingClientRect().height > 20,
            ]),
            ['grid', true]
        );
        await page.emulateMedia({ colorScheme: 'light' });
        await page.setViewportSize({ width: 1400, height });
        await page.click('.tab-btn:text-is("启用")');
    });
});

describe('screenshots', () => {
    test('the new controls in use at 1201, 768 and 390px, light and dark', async () => {
        // Two rows selected, a finished batch, a chosen model, a search that keeps most rows.
        await page.click('.tab-btn:text-is("启用")');
        page.confirmAnswers.push(true);
        await page.click('#testAllBtn');
        await page.waitForFunction(() => document.getElementById('batchProgressText').textContent.startsWith('完成'));
        await page.click('#channel-row-9990 .row-check');
        await page.click('#channel-row-9993 .row-check');
        await page.click('#channel-row-9990 .model-btn');
        await page.click('#modelMenu [role="menuitemradio"]:has-text("claude-3-5-sonnet-latest")');
        await page.fill('#channelSearch', 'a');
        assert.equal(await page.textContent('#selectionCount'), '已选 2 个');

        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            for (const width of [1201, 768, 390]) {
                await page.setViewportSize({ width, height });
                await page.screenshot({ path: path.join(stack.artifacts, `fleet-${width}-${scheme}.png`), fullPage: true });
            }
            await page.setViewportSize({ width: 1201, height });
            await page.click('#channel-row-9993 .model-btn');
            await page.screenshot({ path: path.join(stack.artifacts, `fleet-1201-${scheme}-model-menu.png`) });
            await page.keyboard.press('Escape');
        }
        await page.emulateMedia({ colorScheme: 'light' });
    });
});
