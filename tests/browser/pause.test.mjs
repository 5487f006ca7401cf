// The sweeps' maintenance pause on the dashboard in Chromium against the real server with a
// store: the banner says until when (local time) and who paused, a pause set elsewhere shows
// with the dashboard's refresh, the controls work by keyboard alone, the banner is readable in
// the dark scheme and fits a phone's width; without a store the section stays hidden.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import {
    Database,
    FakeUpstream,
    Server,
    artifactsDir,
    baseUrl,
    launchBrowser,
    newPage,
    openDashboard,
    operator,
    signIn,
} from './harness.mjs';

const store = 'tessavi_pause_store';

let db;
let upstream;
let server;
let browser;
let page;
let artifacts;

function env(withStore) {
    return withStore ? { ...db.serviceEnv(), STORE_DB: store } : db.serviceEnv();
}

async function startServer(withStore) {
    await server?.stop();
    server = new Server();
    await server.start(env(withStore), artifacts);
}

before(async () => {
    artifacts = artifactsDir('pause');
    db = new Database();
    await db.start();
    upstream = new FakeUpstream();
    await upstream.start();
    db.addUser({ ...operator, role: 100, status: 1 });
    db.addChannels([
        { id: 1, name: 'vok-one', status: 1 },
        { id: 2, name: 'ruz-two', status: 1 },
    ]);
    db.exec(`GRANT ALL ON ${store}.* TO '${Database.user}'@'127.0.0.1'`);
    execFileSync(process.env.TESSAVI_BIN, ['--init-store'], {
        env: { PATH: '/usr/bin:/bin', ...env(true) },
        encoding: 'utf8',
    });
    await startServer(true);
    browser = await launchBrowser();
    await signIn(browser.context);
    page = await newPage(browser.context);
    await openDashboard(page);
    await page.waitForSelector('#sweepPause:not([hidden])');
});

after(async () => {
    await browser?.close().catch(() => {});
    await server?.stop();
    await upstream?.stop();
    db?.stop();
});

// What the section shows.
function seen() {
    return page.evaluate(() => ({
        section: !document.getElementById('sweepPause').hidden,
        banner: document.getElementById('pauseBanner').hidden ? null : document.getElementById('pauseBanner').textContent,
        until: document.getElementById('pauseBanner').dataset.until,
        end: !document.getElementById('pauseEndBtn').hidden,
        status: document.getElementById('pauseStatus').textContent,
    }));
}

async function pauseState() {
    return (await (await browser.context.request.get(`${baseUrl}/api/sweeps/pause`)).json()).data;
}

function localTime(unix) {
    return page.evaluate((u) => new Date(u * 1000).toLocaleString('zh-CN'), unix);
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

describe('maintenance pause', () => {
    test('by keyboard alone: pause for a chosen time, see until when and who, then end it', async () => {
        assert.deepEqual(await seen(), { section: true, banner: null, until: undefined, end: false, status: '' });

        // From the button before it in the page, Tab reaches the duration, then the button.
        await page.focus('.user-info button');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'pauseMinutes');
        await page.keyboard.press('ArrowDown'); // 1 hour → 4 hours
        assert.equal(await page.inputValue('#pauseMinutes'), '240');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'pauseStartBtn');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#pauseBanner:not([hidden])');

        const state = await pauseState();
        assert.equal(state.paused, true);
        assert.equal(state.until - state.since, 4 * 3600);
        assert.equal(state.user_name, 'operator');
        const shown = await seen();
        assert.equal(shown.until, String(state.until));
        assert.equal(
            shown.banner,
            `维护暂停中：扫描照常测试，但不自动禁用或启用渠道，至 ${await localTime(state.until)}` +
                `（由 operator 于 ${await localTime(state.since)} 暂停）`
        );
        assert.equal(shown.end, true);
        assert.equal(shown.status, '已暂停扫描的自动状态变更 240 分钟');

        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'pauseEndBtn');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#pauseBanner[hidden]', { state: 'attached' });
        assert.equal((await pauseState()).paused, false);
        assert.equal((await seen()).end, false);
        assert.equal((await seen()).status, '已结束维护暂停，扫描恢复自动状态变更');
        // The focus was on the button that went: the pause button has it now.
        assert.equal(await page.evaluate(() => document.activeElement.id), 'pauseStartBtn');
    });

    test("a pause set on another instance shows with the dashboard's refresh", async () => {
        const since = Math.floor(Date.now() / 1000);
        const until = since + 3600;
        db.exec(
            `REPLACE INTO ${store}.sweep_pause (name, until, since, user_id, user_name) ` +
                `VALUES ('sweeps', ${until}, ${since}, 7, 'night <b>shift</b>')`
        );
        // The instance reads it back within its interval; the page shows it at its refresh.
        for (let i = 0; i < 200 && (await pauseState()).paused !== true; i++) {
            await new Promise((r) => setTimeout(r, 50));
        }
        assert.equal((await seen()).banner, null);
        await page.click('.toolbar .btn-primary');
        await page.waitForSelector('#pauseBanner:not([hidden])');
        const shown = await seen();
        assert.ok(shown.banner.includes(`至 ${await localTime(until)}（由 night <b>shift</b> 于 `), shown.banner);
        // Text from the store is text, never markup.
        assert.equal(await page.$('#pauseBanner b'), null);
    });

    test("the banner is readable in both schemes and fits a phone's width", async () => {
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            for (const width of [1400, 390]) {
                await page.setViewportSize({ width, height: 900 });
                // The buttons' colours change with a transition: read them once it has run.
                await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
                const look = await page.evaluate(() => {
                    const style = (s) => getComputedStyle(document.querySelector(s));
                    const section = document.getElementById('sweepPause').getBoundingClientRect();
                    const end = style('#pauseEndBtn');
                    const back = style('#sweepPause').backgroundColor;
                    const buttonBack = end.backgroundColor === 'rgba(0, 0, 0, 0)' ? back : end.backgroundColor;
                    return {
                        banner: [style('#pauseBanner').color, back],
                        time: [style('#pauseBanner time').color, back],
                        button: [end.color, buttonBack],
                        scrollWidth: document.documentElement.scrollWidth,
                        clientWidth: document.documentElement.clientWidth,
                        section: [section.left, section.right],
                        controls: [...document.querySelectorAll('#sweepPause select, #sweepPause button:not([hidden])')].map(
                            (e) => e.getBoundingClientRect().right
                        ),
                    };
                });
                const what = `${scheme} ${width}px`;
                for (const pair of [look.banner, look.time, look.button]) {
                    assert.ok(contrast(pair[0], pair[1]) >= 4.5, `${what}: ${pair[0]} on ${pair[1]}`);
                }
                assert.ok(look.scrollWidth <= look.clientWidth, `${what}: page ${look.scrollWidth}px wide`);
                assert.ok(look.section[0] >= 0 && look.section[1] <= look.clientWidth, `${what}: section at ${look.section}`);
                for (const right of look.controls) {
                    assert.ok(right <= look.section[1], `${what}: a control ends at ${right}, past ${look.section[1]}`);
                }
                await page.screenshot({ path: `${artifacts}/pause-${scheme}-${width}.png` });
            }
        }
        await page.emulateMedia({ colorScheme: 'light' });
        await page.setViewportSize({ width: 1400, height: 900 });
    });

    test('without a store the section stays hidden and the dashboard works as before', async () => {
        await startServer(false);
        await signIn(browser.context);
        const asked = [];
        page.on('request', (r) => {
            if (r.url().endsWith('/api/sweeps/pause')) {
                asked.push(r.method());
            }
        });
        const refused = page.waitForResponse((r) => r.url().endsWith('/api/sweeps/pause'));
        await openDashboard(page);
        assert.equal((await refused).status(), 409);
        await page.waitForFunction(() => document.querySelectorAll('#channelTableBody tr[id^="channel-row-"]').length === 2);
        assert.equal((await seen()).section, false);
        // A refresh asks no more: its calls start together, and the events' answer comes last.
        const events = page.waitForResponse((r) => r.url().includes('/api/events'));
        await page.click('.toolbar .btn-primary');
        await events;
        assert.deepEqual(asked, ['GET']);
    });
});
